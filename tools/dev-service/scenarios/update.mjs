// A newer client with a .deb installer over HTTPS, sent in pieces over about a second so that
// progress records arrive while it downloads.
export default {
  updates: {
    offer: { message: '新版本 9.9.9\n修复了若干问题。', size: 262144, chunk: 16384, delayMs: 60 },
  },
}

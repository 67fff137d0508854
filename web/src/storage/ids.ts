// Identity and naming rules of chat records.

const kIdAlphabet = '123456789abcdefghiKjklmnopqrvwxyzABCDEFGHIJKLMNOPQRVWXYZ'
export const kTitleLength = 50

/** A new session id: 15 random alphabet characters, the time in ms, a random 0..1000. */
export function createSessionId(now: number = Date.now(), random: () => number = Math.random): string {
  let id = ''
  for (let i = 0; i < 15; i++) id += kIdAlphabet[Math.floor(random() * kIdAlphabet.length)]
  return `${id}${now}${Math.floor(random() * 1001)}`
}

/**
 * A new message id: 10,000 times the high-resolution time in ms as the number prints, "-",
 * and the number of messages the session held. The host orders messages by this text.
 */
export function createMessageId(sessionMessageCount: number, highResolutionNow: number = performance.timeOrigin + performance.now()): string {
  return `${highResolutionNow * 10_000}-${sessionMessageCount}`
}

/** The first 50 characters (code points) of a title. */
export function cutTitle(title: unknown): unknown {
  if (typeof title !== 'string') return title
  const characters = Array.from(title)
  return characters.length > kTitleLength ? characters.slice(0, kTitleLength).join('') : title
}

function two(value: number): string {
  return String(value).padStart(2, '0')
}

/** Local time as "YYYY-MM-DD hh:mm:ss", the creation time of a session. */
export function sessionTime(date: Date = new Date()): string {
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  )
}

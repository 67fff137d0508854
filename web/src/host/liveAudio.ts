// Live audio runs in the mobile hosts that carry the native-live mark; the desktop host has none.
import { isDesktop } from './detect'
import { callNative } from './native'

export const kLiveFailed = 'Live 连接失败'

/** Whether the user agent is a mobile host with native live audio. */
export function hasNativeLive(userAgent: string): boolean {
  if (/QVX_iOS_Client_WK/i.test(userAgent)) return true
  return /QVX_Android_Client_WV/i.test(userAgent) && /QVX_NativeLive\/1(\s|$)/.test(userAgent)
}

export interface LiveAudio {
  start(options: Record<string, unknown>): Promise<unknown>
  stop(): Promise<boolean>
  setMuted(muted: boolean): Promise<boolean>
  setAudioSession(options: Record<string, unknown>): Promise<boolean>
  state(): Promise<unknown>
  onEvent(handler: (event: unknown) => void): () => void
}

export function createLiveAudio(desktop = isDesktop, userAgent = globalThis.navigator?.userAgent ?? ''): LiveAudio {
  const native = !desktop && hasNativeLive(userAgent)
  const answer = async (name: 'stopLive' | 'setLiveMuted' | 'setLiveAudioSession', data: Record<string, unknown> = {}) =>
    native ? Boolean(await callNative(name, data).catch(() => false)) : false
  return {
    async start(options) {
      if (!native) throw new Error(kLiveFailed)
      return callNative('startLive', options)
    },
    stop: () => answer('stopLive'),
    setMuted: (muted) => answer('setLiveMuted', { muted }),
    setAudioSession: (options) => answer('setLiveAudioSession', options),
    async state() {
      return native ? callNative('getLiveState').catch(() => undefined) : undefined
    },
    onEvent(handler) {
      if (!native) return () => {}
      const listener = (event: Event) => handler((event as CustomEvent).detail)
      globalThis.addEventListener?.('qvx-live', listener)
      return () => globalThis.removeEventListener?.('qvx-live', listener)
    },
  }
}

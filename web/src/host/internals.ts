// The host's IPC shim, injected at document start into frames of the app origin.

export type Callback = (payload: unknown) => void

export interface QvxInternals {
  invoke(cmd: string, args?: unknown, options?: unknown): Promise<unknown>
  transformCallback(fn: Callback, once?: boolean): number
  unregisterCallback(id: number): void
  runCallback(id: number, payload: unknown): void
}

export interface QvxGlobals {
  __QVX_INTERNALS__?: QvxInternals
  /** Set by the host when it wants a frame treated as desktop even before the shim is there. */
  __QVX_DESKTOP__?: boolean
}

export const kNoHost = '当前环境不支持桌面接口'

export function hostGlobals(): QvxGlobals {
  return globalThis as unknown as QvxGlobals
}

/** The shim of this frame; throws kNoHost outside the desktop host. */
export function internals(): QvxInternals {
  const shim = hostGlobals().__QVX_INTERNALS__
  if (!shim) throw kNoHost
  return shim
}

// The desktop calls as the page sees them: the operation names that the IPC command
// "desktop_call" carries (kOperations in src/app/desktop_call.cpp, sorted by name as there),
// what each reads and what it answers; beside them the names only a mobile host's script bridge
// serves, which the native API object sends too (the desktop host refuses them). Every
// `desktopCall` and `callNative` names its operation from these tables; a test compares the
// desktop names with the host's table.
//
// Answers come from another process: where a caller reads members, the table says `unknown`
// (or optional members of unknown type) and the caller checks what it reads.

/** The desktop operations, by name: each is its own key. */
export const DesktopCall = {
  downloadAPP: 'downloadAPP',
  getAlwaysTop: 'getAlwaysTop',
  getClientInfo: 'getClientInfo',
  getDeviceId: 'getDeviceId',
  getDeviceInfo: 'getDeviceInfo',
  getDisplays: 'getDisplays',
  getOpacity: 'getOpacity',
  getQuickLoginState: 'getQuickLoginState',
  installAPP: 'installAPP',
  openURL: 'openURL',
  pageShown: 'pageShown',
  quit: 'quit',
  requestPermission: 'requestPermission',
  setAlwaysTop: 'setAlwaysTop',
  setFloatWindow: 'setFloatWindow',
  setOpacity: 'setOpacity',
  setTheme: 'setTheme',
  showContextMenu: 'showContextMenu',
  showGoogleLoginModal: 'showGoogleLoginModal',
  startDragging: 'startDragging',
  toggleMaximize: 'toggleMaximize',
} as const

export type DesktopCallName = (typeof DesktopCall)[keyof typeof DesktopCall]

/**
 * The operations only a mobile host serves. The native API object sends them in every mode; the
 * desktop host answers each with "不支持的桌面接口: <name>" and the operation takes its fallback.
 */
export const MobileCall = {
  getLiveState: 'getLiveState',
  getPushRegisterId: 'getPushRegisterId',
  setLiveAudioSession: 'setLiveAudioSession',
  setLiveMuted: 'setLiveMuted',
  setNowPlayingInfo: 'setNowPlayingInfo',
  setPerformActionMenuVisible: 'setPerformActionMenuVisible',
  showQuickLoginModal: 'showQuickLoginModal',
  startLive: 'startLive',
  stopLive: 'stopLive',
} as const

export type MobileCallName = (typeof MobileCall)[keyof typeof MobileCall]

/** Every name the native API object sends. */
export type NativeCallName = DesktopCallName | MobileCallName

/** Operations that read nothing: the page sends {} (or nothing to a mobile host). */
export type NoData = Record<string, never>

/** What each desktop operation reads and answers. */
export interface DesktopCallTypes {
  /** The installer download without progress records; answers the file's path. */
  downloadAPP: { request: { url: string; filename: string }; answer: unknown }
  getAlwaysTop: { request: NoData; answer: unknown }
  getClientInfo: { request: NoData; answer: { name?: unknown; version?: unknown; arch?: unknown } | null }
  getDeviceId: { request: NoData; answer: unknown }
  getDeviceInfo: { request: NoData; answer: unknown }
  /** The displays ("screen:<number>" ids). */
  getDisplays: { request: NoData; answer: Array<{ id?: unknown; name?: unknown; kind?: unknown; icon?: unknown }> | null }
  getOpacity: { request: NoData; answer: unknown }
  getQuickLoginState: { request: NoData; answer: { success?: unknown } | null }
  /** Only an installer downloaded in this run; the host then asks for the exit. */
  installAPP: { request: { path: string }; answer: unknown }
  openURL: { request: { url: string }; answer: unknown }
  /** The page's first view is on screen; the host's note about a reload counts its time from it. */
  pageShown: { request: NoData; answer: unknown }
  quit: { request: NoData; answer: unknown }
  /** "camera", "microphone" or "screen". */
  requestPermission: { request: { permission: string }; answer: unknown }
  setAlwaysTop: { request: { flag: boolean }; answer: unknown }
  setFloatWindow: { request: { float: boolean }; answer: unknown }
  setOpacity: { request: { opacity: number }; answer: unknown }
  /** "dark" or "light"; any other name follows the system. */
  setTheme: { request: { theme: string }; answer: unknown }
  showContextMenu: { request: { copy?: boolean; paste?: boolean }; answer: unknown }
  /** Opens `url` in the system browser, as "openURL". */
  showGoogleLoginModal: { request: { url: string }; answer: unknown }
  startDragging: { request: NoData; answer: unknown }
  toggleMaximize: { request: NoData; answer: unknown }
}

/** What each mobile-host operation reads and answers. */
export interface MobileCallTypes {
  getLiveState: { request: NoData; answer: unknown }
  getPushRegisterId: { request: NoData; answer: string | null }
  setLiveAudioSession: { request: Record<string, unknown>; answer: unknown }
  setLiveMuted: { request: { muted: boolean }; answer: unknown }
  setNowPlayingInfo: { request: Record<string, unknown>; answer: unknown }
  setPerformActionMenuVisible: { request: { visible: boolean }; answer: unknown }
  showQuickLoginModal: { request: { privacy: [string, string] }; answer: unknown }
  startLive: { request: Record<string, unknown>; answer: unknown }
  stopLive: { request: NoData; answer: unknown }
}

export type NativeCallTypes = DesktopCallTypes & MobileCallTypes

export type NativeCallRequest<N extends NativeCallName> = NativeCallTypes[N]['request']
export type NativeCallAnswer<N extends NativeCallName> = NativeCallTypes[N]['answer']

/** The data argument of a call of `N`: optional when the operation reads nothing. */
export type NativeCallData<N extends NativeCallName> = NativeCallRequest<N> extends NoData
  ? [data?: NativeCallRequest<N>]
  : [data: NativeCallRequest<N>]

/** A function that runs a named operation with what it reads and answers what it answers. */
export type NativeCaller = <N extends NativeCallName>(name: N, ...data: NativeCallData<N>) => Promise<NativeCallAnswer<N>>

// The native API object: one set of operations for the desktop host, a mobile host's script
// bridge and a plain browser tab. The desktop form calls the host through `desktop_call`; when
// that call fails, each operation answers its fallback instead (the table in `createNativeApi`).
import { Command } from './commandTable'
import { isDesktop } from './detect'
import type { NativeCallAnswer, NativeCallData, NativeCallName, NativeCaller } from './desktopCalls'
import { invoke } from './ipc'
import type { DownloadProgress } from './download'
import { captureUserMedia } from './media'
import pageInfo from '../../package.json'

export const kDeviceIdKey = 'app_device_id'
export const kBridgeNotFound = 'bridge not found'

interface MobileBridge {
  callHandler(name: string, data: unknown, callback: (answer: unknown) => void): void
}

function mobileBridge(): MobileBridge | undefined {
  const bridge = (globalThis as { bridge?: Partial<MobileBridge> }).bridge
  return typeof bridge?.callHandler === 'function' ? (bridge as MobileBridge) : undefined
}

/**
 * Runs a native operation (desktopCalls.ts): desktop_call in desktop mode, where the names only
 * a mobile host serves are refused by the host; else the mobile host's script bridge (whose
 * answer {error, result}, an object or JSON text, rejects with error or resolves with result);
 * rejects with "bridge not found" without either.
 */
export function callNative<N extends NativeCallName>(name: N, ...args: NativeCallData<N>): Promise<NativeCallAnswer<N>> {
  const data = args[0]
  if (isDesktop) return invoke(Command.desktopCall, { name, data: data ?? {} })
  const bridge = mobileBridge()
  if (!bridge) return Promise.reject(new Error(kBridgeNotFound))
  return new Promise<NativeCallAnswer<N>>((resolve, reject) => {
    bridge.callHandler(name, data, (raw) => {
      let answer: unknown = raw
      if (typeof raw === 'string') {
        try {
          answer = JSON.parse(raw)
        } catch {
          answer = { result: raw }
        }
      }
      const { error, result } = (answer ?? {}) as { error?: unknown; result?: unknown }
      if (error) reject(error)
      else resolve(result as NativeCallAnswer<N>)
    })
  })
}

export interface ClientInfo {
  platform: string
  version: string
  arch: string
}

export interface DisplaySource {
  id: string
  name: string
  kind: string
  icon?: unknown
}

export type { DownloadProgress } from './download'

export interface DisplayStreamOptions {
  width?: number
  audio?: boolean
  deviceId?: string
  audioId?: string
}

/** The operations the sign-in uses. */
export interface NativeApi {
  isDesktop: boolean
  openURL(url: string): Promise<unknown>
  getDeviceId(): Promise<string>
  getPushRegisterId(): Promise<string | null>
  getQuickLoginState(): Promise<boolean>
  /** Opens the OAuth address (with a new "state") in the system browser; answers the state. */
  showGoogleLoginModal(url: string): Promise<string>
}

/** The whole native API object. */
export interface NativeApiObject extends NativeApi {
  getClientInfo(): Promise<ClientInfo>
  requestPermission(kind: string): Promise<boolean>
  setTheme(theme: string): Promise<unknown>
  setFloatWindow(float: boolean): Promise<unknown>
  setAlwaysTop(flag: boolean): Promise<unknown>
  getAlwaysTop(): Promise<boolean>
  setOpacity(opacity: number): Promise<unknown>
  getOpacity(): Promise<unknown>
  getDeviceInfo(): Promise<unknown>
  setPerformActionMenuVisible(visible: boolean): Promise<unknown>
  showQuickLoginModal(options: { privacy: [string, string] }): Promise<unknown>
  setNowPlayingInfoHandler(info: Record<string, unknown>): Promise<unknown>
  getDisplaySources(): Promise<DisplaySource[]>
  getDisplayMediaStream(options?: DisplayStreamOptions): Promise<MediaStream>
  downloadAPP(url: string, filename: string, onProgress?: (progress: DownloadProgress) => void): Promise<string>
  installAPP(path: string): Promise<unknown>
  quit(): Promise<unknown>
}

/** What the native API object is made of; the page's own by default, fakes in tests. */
export interface NativeEnvironment {
  desktop: boolean
  call: NativeCaller
  userAgent: () => string
  hasMobileHost: () => boolean
  open: (url: string) => void
  storage: () => Storage | undefined
  pageVersion: string
  screenStream: (options: Required<Pick<DisplayStreamOptions, 'width' | 'audio'>> & DisplayStreamOptions) => Promise<MediaStream>
  browserScreenStream: (options: DisplayStreamOptions) => Promise<MediaStream>
  downloadUpdate: (url: string, filename: string, onProgress: (progress: DownloadProgress) => void) => Promise<string>
}

function openInBrowser(url: string): void {
  globalThis.open?.(url, '_blank', 'noopener,noreferrer')
}

function localStorageOrNone(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

export const defaultEnvironment = (): NativeEnvironment => ({
  desktop: isDesktop,
  call: callNative,
  userAgent: () => globalThis.navigator?.userAgent ?? '',
  hasMobileHost: () => mobileBridge() !== undefined,
  open: openInBrowser,
  storage: localStorageOrNone,
  pageVersion: pageInfo.version,
  screenStream: async (options) => (await import('./screenCapture')).captureScreenStream(options),
  browserScreenStream: async (options) => {
    const media = globalThis.navigator?.mediaDevices
    if (!media?.getDisplayMedia) throw new Error('当前环境不支持屏幕共享')
    return media.getDisplayMedia({ video: true, audio: options.audio ?? false })
  },
  downloadUpdate: async (url, filename, onProgress) => (await import('./download')).downloadUpdate(url, filename, onProgress),
})

function browserDeviceId(storage: Storage | undefined): string {
  let id: string | null = null
  try {
    id = storage?.getItem(kDeviceIdKey) ?? null
    if (!id) {
      id = crypto.randomUUID()
      storage?.setItem(kDeviceIdKey, id)
    }
  } catch {
    id ??= crypto.randomUUID()
  }
  return `web_${id}`.toUpperCase()
}

function withState(url: string, state: string): string {
  const target = new URL(url)
  target.searchParams.set('state', state)
  return target.href
}

function browserPlatform(userAgent: string): string {
  const agent = userAgent.toLowerCase()
  if (agent.includes('micromessenger')) return 'web_wechat'
  if (agent.includes('mqqbrowser')) return 'web_qq'
  return 'web'
}

async function withFallback<T>(call: () => Promise<T>, fallback: () => T): Promise<T> {
  try {
    return await call()
  } catch {
    return fallback()
  }
}

/** The id part of a display source before its first ":" (the kind when the host sends none). */
function kindOf(id: string): string {
  const colon = id.indexOf(':')
  return colon < 0 ? id : id.slice(0, colon)
}

export function toDisplaySource(entry: unknown): DisplaySource {
  const item = (entry ?? {}) as { id?: unknown; name?: unknown; kind?: unknown; icon?: unknown }
  const id = String(item.id ?? '')
  return { id, name: String(item.name ?? ''), kind: typeof item.kind === 'string' && item.kind ? item.kind : kindOf(id), icon: item.icon }
}

/** The native API object over `env`. */
export function createNativeApi(env: NativeEnvironment): NativeApiObject {
  const { call } = env
  return {
    isDesktop: env.desktop,
    getClientInfo: () =>
      withFallback(
        async () => {
          const info = await call('getClientInfo')
          return { platform: String(info?.name ?? ''), version: String(info?.version ?? ''), arch: String(info?.arch ?? '') }
        },
        () => ({ platform: browserPlatform(env.userAgent()), version: env.pageVersion, arch: '' }),
      ),
    openURL: (url) =>
      withFallback(
        () => call('openURL', { url }),
        () => {
          env.open(url)
          return true
        },
      ),
    async requestPermission(kind) {
      if ((env.desktop || !env.hasMobileHost()) && (kind === 'microphone' || kind === 'camera')) {
        const stream = await captureUserMedia(kind === 'microphone' ? { audio: true } : { video: true })
        for (const track of stream.getTracks()) track.stop()
        return true
      }
      if (env.desktop && kind === 'screen') return true
      return withFallback(async () => Boolean(await call('requestPermission', { permission: kind })), () => false)
    },
    setTheme: (theme) => withFallback(() => call('setTheme', { theme }), () => false),
    setFloatWindow: (float) => withFallback(() => call('setFloatWindow', { float }), () => false),
    // A failed call is a failure: callers adopt the new state only on a true answer.
    setAlwaysTop: (flag) => withFallback(() => call('setAlwaysTop', { flag }), () => false),
    getAlwaysTop: () => withFallback(async () => (await call('getAlwaysTop')) === true, () => false),
    setOpacity: (opacity) => withFallback(() => call('setOpacity', { opacity }), () => false),
    getOpacity: () => withFallback(() => call('getOpacity'), () => false),
    getDeviceInfo: () => withFallback(() => call('getDeviceInfo'), () => ({})),
    setPerformActionMenuVisible: (visible) => withFallback(() => call('setPerformActionMenuVisible', { visible }), () => undefined),
    getDeviceId: () => withFallback(async () => String(await call('getDeviceId')), () => browserDeviceId(env.storage())),
    getPushRegisterId: () => withFallback(async () => (await call('getPushRegisterId')) ?? null, () => null),
    getQuickLoginState: () =>
      withFallback(async () => (await call('getQuickLoginState'))?.success === true, () => false),
    showQuickLoginModal: (options) => call('showQuickLoginModal', { privacy: options.privacy }),
    async showGoogleLoginModal(url) {
      const state = crypto.randomUUID()
      const address = withState(url, state)
      try {
        await call('showGoogleLoginModal', { url: address })
      } catch {
        env.open(address)
      }
      return state
    },
    setNowPlayingInfoHandler: (info) => call('setNowPlayingInfo', info),
    async getDisplaySources() {
      if (!env.desktop && !env.hasMobileHost()) return []
      const answer = await call('getDisplays')
      return Array.isArray(answer) ? answer.map(toDisplaySource) : []
    },
    getDisplayMediaStream(options = {}) {
      if (!env.desktop) return env.browserScreenStream(options)
      return env.screenStream({ width: 2048, audio: true, ...options })
    },
    async downloadAPP(url, filename, onProgress) {
      if (onProgress) return env.downloadUpdate(url, filename, onProgress)
      return String(await call('downloadAPP', { url, filename }))
    },
    installAPP: (path) => call('installAPP', { path }),
    quit: () => call('quit'),
  }
}

export function useNativeApi(): NativeApiObject {
  return createNativeApi(defaultEnvironment())
}

/** Opens an http(s) link of the chat in the system browser; other schemes are ignored. */
export function openExternalLink(href: string): boolean {
  let url: URL
  try {
    url = new URL(href)
  } catch {
    return false
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false
  void useNativeApi().openURL(url.href)
  return true
}

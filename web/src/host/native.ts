// The native API object (the part the sign-in and the chat use): one set of operations whose
// desktop form calls the host through `desktop_call` and whose fallbacks serve a browser tab.
import { isDesktop } from './detect'
import { desktopCall } from './ipc'

export const kDeviceIdKey = 'app_device_id'

/** desktop_call in desktop mode; a mobile host's bridge is not offered by this build. */
export function callNative<T = unknown>(name: string, data: Record<string, unknown> = {}): Promise<T> {
  if (isDesktop) return desktopCall<T>(name, data)
  return Promise.reject(new Error('bridge not found'))
}

function browserDeviceId(): string {
  let id: string | null = null
  try {
    id = localStorage.getItem(kDeviceIdKey)
    if (!id) {
      id = crypto.randomUUID()
      localStorage.setItem(kDeviceIdKey, id)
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

export interface NativeApi {
  isDesktop: boolean
  openURL(url: string): Promise<unknown>
  getDeviceId(): Promise<string>
  getPushRegisterId(): Promise<string | null>
  getQuickLoginState(): Promise<boolean>
  /** Opens the OAuth address (with a new "state") in the system browser; answers the state. */
  showGoogleLoginModal(url: string): Promise<string>
}

export function useNativeApi(): NativeApi {
  return {
    isDesktop,
    async openURL(url) {
      try {
        return await callNative('openURL', { url })
      } catch {
        globalThis.open?.(url, '_blank', 'noopener,noreferrer')
        return true
      }
    },
    async getDeviceId() {
      try {
        return String(await callNative('getDeviceId'))
      } catch {
        return browserDeviceId()
      }
    },
    async getPushRegisterId() {
      try {
        return (await callNative<string | null>('getPushRegisterId')) ?? null
      } catch {
        return null
      }
    },
    async getQuickLoginState() {
      try {
        const answer = await callNative<{ success?: unknown }>('getQuickLoginState')
        return answer?.success === true
      } catch {
        return false
      }
    },
    async showGoogleLoginModal(url) {
      const state = crypto.randomUUID()
      const address = withState(url, state)
      try {
        await callNative('showGoogleLoginModal', { url: address })
      } catch {
        globalThis.open?.(address, '_blank', 'noopener,noreferrer')
      }
      return state
    },
  }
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

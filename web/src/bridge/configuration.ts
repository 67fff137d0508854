// Where the bridge listens, as the host tells the top window, and the top window itself.

export const kDefaultBridgeUrl = 'ws://127.0.0.1:17860/v1'

export interface BridgeConfiguration {
  url: string
  apiUrl?: string
}

/** A window as far as the configuration goes: the host sets the value before the page runs. */
export interface ConfiguredWindow {
  __QVX_BRIDGE_CONFIG__?: unknown
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The bridge configuration the host set on `host`, or the default address. */
export function readConfiguration(host: unknown): BridgeConfiguration {
  let raw: unknown
  try {
    raw = (host as ConfiguredWindow | undefined)?.__QVX_BRIDGE_CONFIG__
  } catch {
    raw = undefined
  }
  if (!isObject(raw)) return { url: kDefaultBridgeUrl }
  const configuration: BridgeConfiguration = {
    url: typeof raw.url === 'string' && raw.url !== '' ? raw.url : kDefaultBridgeUrl,
  }
  if (typeof raw.apiUrl === 'string' && raw.apiUrl !== '') configuration.apiUrl = raw.apiUrl
  return configuration
}

/** The top window when its document can be read from here, else the calling window. */
export function topWindow(self: Window = window): Window {
  try {
    const top = self.top
    if (!top) return self
    void top.document
    return top
  } catch {
    return self
  }
}

/** Address of the local API relay, derived from the bridge configuration of the top window. */
export function bridgeApiUrl(self: Window = window): string {
  const configuration = readConfiguration(topWindow(self))
  if (configuration.apiUrl !== undefined) return configuration.apiUrl
  let url: URL
  try {
    url = new URL(configuration.url)
  } catch {
    url = new URL(kDefaultBridgeUrl)
  }
  const scheme = url.protocol === 'wss:' ? 'https:' : 'http:'
  return `${scheme}//${url.host}/api`.replace(/\/$/, '')
}

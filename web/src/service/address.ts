// The hosted service's API base: a page setting whose default is the build's
// VITE_QVX_SERVICE_URL. Tests and development runs store another address under
// "app_service_url" (also set from the settings screen).

export const kServiceUrlKey = 'app_service_url'
export const kBuiltInServiceUrl = 'https://tessaly.ai/api/'

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

/** An http(s) address with a trailing "/", or undefined when `text` is not one. */
export function normaliseServiceUrl(text: string): string | undefined {
  try {
    const url = new URL(text.trim())
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return undefined
    if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') return undefined
    return url.href.endsWith('/') ? url.href : `${url.href}/`
  } catch {
    return undefined
  }
}

/** The address the build names, else the service's own. */
export function defaultServiceUrl(): string {
  const configured = (import.meta.env.VITE_QVX_SERVICE_URL as string | undefined) ?? ''
  return normaliseServiceUrl(configured) ?? kBuiltInServiceUrl
}

/** The API base every service request uses, read on every request. */
export function serviceBaseUrl(): string {
  const stored = storage()?.getItem(kServiceUrlKey)
  return (stored ? normaliseServiceUrl(stored) : undefined) ?? defaultServiceUrl()
}

/**
 * Stores another API base; null or "" goes back to the default. Throws "服务地址无效" for an
 * address that is not http(s) or carries credentials, a query or a fragment.
 */
export function setServiceBaseUrl(text: string | null): void {
  if (text === null || text.trim() === '') {
    storage()?.removeItem(kServiceUrlKey)
    return
  }
  const url = normaliseServiceUrl(text)
  if (!url) throw new Error('服务地址无效')
  storage()?.setItem(kServiceUrlKey, url)
}

/** The absolute address of an API path ("chat/message/send"). */
export function serviceUrl(path: string): string {
  return new URL(path.replace(/^\/+/, ''), serviceBaseUrl()).href
}

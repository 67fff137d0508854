import { errorMessage } from '../components/messages'
import { t } from '../i18n'
import { kBannerLead } from './texts'
import { topWindow } from './topWindow'

export const kBannerId = 'desktop-storage-error'

const kBannerStyle: Partial<CSSStyleDeclaration> = {
  position: 'fixed',
  left: '12px',
  right: '12px',
  bottom: '12px',
  zIndex: '2147483647',
  padding: '12px',
  borderRadius: '8px',
  background: '#a51d2d',
  color: '#fff',
  font: '14px system-ui, -apple-system, "Segoe UI", sans-serif',
  whiteSpace: 'pre-wrap',
}

/**
 * Logs a failed save and shows it in the red banner at the bottom of the top document, which
 * stays until `clearStorageError` takes it down (the storage queue does once saving works
 * again). Error texts come from the host and are set as text, never parsed as markup.
 */
export function showStorageError(error: unknown, doc: Document | undefined = globalThis.document ? topWindow().document : undefined): void {
  const text = errorMessage(error)
  console.error('SQLite storage:', text)
  if (!doc?.body) return
  let banner = doc.getElementById(kBannerId)
  if (!banner) {
    banner = doc.createElement('div')
    banner.id = kBannerId
    banner.setAttribute('role', 'alert')
    Object.assign(banner.style, kBannerStyle)
    doc.body.appendChild(banner)
  }
  banner.textContent = `${t(kBannerLead)}\n${t(text)}`
}

/** Takes the banner down; nothing happens when none is shown. */
export function clearStorageError(doc: Document | undefined = globalThis.document ? topWindow().document : undefined): void {
  doc?.getElementById(kBannerId)?.remove()
}

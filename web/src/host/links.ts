// External links: a click on a link to another origin opens the system browser and the page
// stays where it is.
import { desktopCall } from './ipc'

/** The address to open in the system browser for a click on `target`; null: leave it to the page. */
export function externalLinkOf(target: unknown, pageOrigin: string): string | null {
  if (typeof target !== 'object' || target === null) return null
  const node = target as Node
  const element = node.nodeType === 1 ? (node as Element) : node.parentElement
  const anchor = element?.closest('a[href]') as HTMLAnchorElement | null | undefined
  if (!anchor) return null
  const href = anchor.href
  if (!/^https?:/i.test(href)) return null
  try {
    if (new URL(href).origin === pageOrigin) return null
  } catch {
    return null
  }
  return href
}

export function installExternalLinks(view: Window = window, open = (url: string) => desktopCall('openURL', { url })): void {
  const origin = view.location.origin
  view.document.addEventListener('click', (event) => {
    if (event.defaultPrevented) return
    const url = externalLinkOf(event.composedPath()[0] ?? event.target, origin)
    if (!url) return
    event.preventDefault()
    open(url).catch((error: unknown) => console.error('external link:', error))
  })
}

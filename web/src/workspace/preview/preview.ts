// The preview of a project's development server: which port is shown, the frame's address,
// the device sizes and the zoom.

export interface Device {
  name: string
  /** Pixels; undefined for "Responsive" (100% × 100%). */
  width?: number
  height?: number
  kind: 'responsive' | 'desktop' | 'tablet' | 'phone'
}

export const kDevices: readonly Device[] = [
  { name: 'Responsive', kind: 'responsive' },
  { name: 'Desktop', width: 1920, height: 1080, kind: 'desktop' },
  { name: 'Desktop', width: 1440, height: 900, kind: 'desktop' },
  { name: 'Laptop', width: 1366, height: 768, kind: 'desktop' },
  { name: 'iPad Pro', width: 1024, height: 1366, kind: 'tablet' },
  { name: 'iPad', width: 768, height: 1024, kind: 'tablet' },
  { name: 'iPhone 16', width: 390, height: 844, kind: 'phone' },
  { name: 'Pixel 9', width: 384, height: 854, kind: 'phone' },
]

export function deviceLabel(device: Device): string {
  return device.width === undefined ? device.name : `${device.name} (${device.width}×${device.height})`
}

/** The zoom a device starts with: 0.8 for phones, 0.7 for tablets, 0.6 otherwise. */
export function deviceZoom(device: Device): number {
  return device.kind === 'phone' ? 0.8 : device.kind === 'tablet' ? 0.7 : 0.6
}

export const kZoomMin = 0.2
export const kZoomMax = 2
export const kZoomStep = 0.1

/** `zoom` moved by `steps` steps of 0.1, kept between 0.2 and 2. */
export function stepZoom(zoom: number, steps: number): number {
  const next = Math.round((zoom + steps * kZoomStep) * 10) / 10
  return Math.min(kZoomMax, Math.max(kZoomMin, next))
}

export function zoomPercent(zoom: number): string {
  return `${Math.round(zoom * 100)}%`
}

/** The frame's address: the server's URL and the address input ("/" when empty, a leading "/" added). */
export function previewAddress(url: string, path: string): string {
  const trimmed = path.trim()
  const suffix = trimmed === '' ? '/' : trimmed.startsWith('/') ? trimmed : `/${trimmed}`
  return url.replace(/\/+$/, '') + suffix
}

/**
 * Only loopback development servers are shown: a port event names 127.0.0.1 or ::1, and
 * anything else is not put into a frame of the page.
 */
export function isPreviewUrl(url: string): boolean {
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'http:' && (parsed.hostname === '127.0.0.1' || parsed.hostname === '[::1]' || parsed.hostname === 'localhost')
  } catch {
    return false
  }
}

export interface PreviewPort {
  port: number
  url: string
}

/** The previewed port: every "open" makes its port the previewed one, any "close" clears it. */
export class PreviewState {
  current: PreviewPort | undefined

  /** Applies a port event; answers true when the panel should switch to the preview. */
  apply(port: number, state: string, url: string): boolean {
    if (state === 'open') {
      if (!isPreviewUrl(url)) return false
      this.current = { port, url }
      return true
    }
    if (state === 'close') this.current = undefined
    return false
  }
}

/** Sandbox of the preview frame: the server's own origin, never the top window's navigation. */
export const kPreviewSandbox = 'allow-scripts allow-same-origin allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads'

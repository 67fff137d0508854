import { hostGlobals, type QvxGlobals } from './internals'

/**
 * Decides desktop mode for `win`. A child frame without the marker takes over its parent's
 * shim (same-origin parents only; a cross-origin parent throws and is ignored), so frames of
 * the application run in desktop mode with the parent's IPC bridge.
 */
export function detectDesktop(win: QvxGlobals & { parent?: unknown } = hostGlobals()): boolean {
  const parent = win.parent as (QvxGlobals & object) | undefined
  if (parent && parent !== win && win.__QVX_DESKTOP__ !== true) {
    try {
      const shim = parent.__QVX_INTERNALS__
      if (shim) {
        Object.defineProperty(win, '__QVX_INTERNALS__', { value: shim, configurable: true, writable: true })
      }
    } catch {
      // A parent of another origin: stay in browser mode.
    }
  }
  return win.__QVX_DESKTOP__ === true || win.__QVX_INTERNALS__ !== undefined
}

/** Whether this frame runs inside the desktop host. Computed once, when the page loads. */
export const isDesktop: boolean = detectDesktop()

/** True in the top window (not in a child frame). */
export function isTopWindow(): boolean {
  const g = globalThis as unknown as { parent?: unknown }
  return g.parent === undefined || g.parent === globalThis
}

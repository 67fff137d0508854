// Title bars: every element of the class "__title_bar__" moves the window when dragged and
// maximises or restores it on a double click, except on its controls.
import { desktopCall } from './ipc'

const kInteractive = 'button, a, input, select, textarea, [role="button"], [data-no-drag]'

export type TitleBarAction = 'startDragging' | 'toggleMaximize'

interface PointerEventLike {
  type: string
  button?: number
  detail?: number
  target: unknown
}

/** The host operation a mouse event on `target` asks for; null: none. */
export function decideTitleBar(event: PointerEventLike): TitleBarAction | null {
  const target = event.target as Element | null
  if (!target || (target as Node).nodeType !== 1) return null
  if (!target.closest('.__title_bar__') || target.closest(kInteractive)) return null
  if (event.type === 'mousedown') return event.button === 0 && (event.detail ?? 0) <= 1 ? 'startDragging' : null
  if (event.type === 'dblclick') return 'toggleMaximize'
  return null
}

export function installTitleBar(view: Window = window, run = (action: TitleBarAction) => desktopCall(action)): void {
  const handle = (event: MouseEvent) => {
    const action = decideTitleBar({ type: event.type, button: event.button, detail: event.detail, target: event.target })
    if (!action) return
    if (action === 'toggleMaximize') event.preventDefault()
    run(action).catch((error: unknown) => console.error('title bar:', error))
  }
  view.document.addEventListener('mousedown', handle)
  view.document.addEventListener('dblclick', handle)
}

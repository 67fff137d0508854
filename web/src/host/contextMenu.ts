// The native context menu: the web view's own menu never shows in desktop mode; the host's menu
// offers Copy and Paste where they make sense.
import { desktopCall } from './ipc'

export interface MenuDecision {
  copy: boolean
  paste: boolean
}

const kTextInputTypes = new Set(['text', 'search', 'url', 'tel', 'email', 'number', 'password'])
const kNoMenuSelector = 'button, a, [role="button"], [data-no-context-menu]'

function isElement(value: unknown): value is Element {
  return typeof value === 'object' && value !== null && (value as Node).nodeType === 1
}

function userSelect(element: Element, view: Window): string {
  const style = view.getComputedStyle(element) as CSSStyleDeclaration & { webkitUserSelect?: string }
  return style.userSelect || style.webkitUserSelect || style.getPropertyValue('-webkit-user-select') || ''
}

/** What the menu for a right click on `target` holds; null: no menu. */
export function decideContextMenu(target: unknown, view: Window = window): MenuDecision | null {
  if (!isElement(target)) return null
  const tag = target.tagName.toLowerCase()
  if (tag === 'input' || tag === 'textarea') {
    const field = target as HTMLInputElement | HTMLTextAreaElement
    if (field.disabled) return null
    const type = tag === 'input' ? (field as HTMLInputElement).type.toLowerCase() : 'textarea'
    if (tag === 'input' && !kTextInputTypes.has(type)) return null
    let selected = false
    try {
      selected = (field.selectionEnd ?? 0) > (field.selectionStart ?? 0)
    } catch {
      selected = false
    }
    return { copy: type !== 'password' && selected, paste: !field.readOnly }
  }
  if ((target as HTMLElement).isContentEditable || target.closest('[contenteditable]:not([contenteditable="false"])')) {
    return { copy: (view.getSelection()?.toString() ?? '') !== '', paste: true }
  }
  for (let node: Element | null = target; node; node = node.parentElement) {
    const select = userSelect(node, view)
    if (select === 'none') return null
    if (select === 'text' || select === 'all') break
  }
  if (target.closest(kNoMenuSelector)) return null
  return (view.getSelection()?.toString().trim() ?? '') !== '' ? { copy: true, paste: false } : null
}

/** Suppresses the web view's menu on every right click and shows the host's where decided. */
export function installContextMenu(view: Window = window, show = (decision: MenuDecision) => desktopCall('showContextMenu', { ...decision })): void {
  view.document.addEventListener('contextmenu', (event) => {
    if (event.defaultPrevented) return
    event.preventDefault()
    const decision = decideContextMenu(event.composedPath()[0], view)
    if (!decision) return
    show(decision).catch((error: unknown) => console.error('context menu:', error))
  })
}

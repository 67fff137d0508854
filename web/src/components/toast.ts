// Short notices. Any module may show one; App.vue holds the one ToastHost that renders them,
// in the open view's notice lane or floating at the top of the window.

import { shallowReactive, shallowRef } from 'vue'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  text: string
}

export const kToastMs = 3_000
export const kErrorToastMs = 5_000
const kMaxToasts = 5

/** The notices shown now, oldest first. */
export const toasts = shallowReactive<Toast[]>([])
let nextId = 1

export function dismissToast(id: number): void {
  const index = toasts.findIndex((toast) => toast.id === id)
  if (index >= 0) toasts.splice(index, 1)
}

/** Shows `text` (already translated) for `durationMs`; answers its id. */
export function showToast(text: string, kind: ToastKind = 'info', durationMs = kind === 'error' ? kErrorToastMs : kToastMs): number {
  const id = nextId++
  toasts.push({ id, kind, text })
  while (toasts.length > kMaxToasts) toasts.shift()
  if (durationMs > 0) setTimeout(() => dismissToast(id), durationMs)
  return id
}

/**
 * Where notices appear. A view may hold a notice lane (`setToastLane`): a row of its own
 * layout, so that notices push its content aside instead of covering it (the chat keeps one
 * under its toolbar, above the messages). Without a lane, while a modal is open, or while
 * `atBottom` holds (a panel covers the lane), they float: at the top of the window, centred,
 * or at its bottom.
 */
export const toastLane = shallowRef<HTMLElement | null>(null)
export const toastsAtBottom = shallowRef(false)
/** How many modal frames are open: a lane under one would hide the notices behind it. */
export const openModals = shallowRef(0)

/** Makes `element` the notice lane. */
export function setToastLane(element: HTMLElement): void {
  toastLane.value = element
}

/** Gives up the lane `element` holds; nothing happens when another element holds it now. */
export function releaseToastLane(element: HTMLElement | null): void {
  if (element !== null && toastLane.value === element) toastLane.value = null
}

export function setToastsAtBottom(bottom: boolean): void {
  toastsAtBottom.value = bottom
}

export function modalOpened(): void {
  openModals.value++
}

export function modalClosed(): void {
  openModals.value = Math.max(0, openModals.value - 1)
}

export const toast = {
  info: (text: string) => showToast(text, 'info'),
  success: (text: string) => showToast(text, 'success'),
  error: (text: string) => showToast(text, 'error'),
}

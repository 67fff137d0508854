// Short notices at the top of the window. Any module may show one; App.vue holds the one
// ToastHost that renders them.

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
 * Where notices may appear: `right` keeps them left of that x (a side panel starts there), so
 * they are centred over what remains, `top` px from the top (below a toolbar there); `bottom`
 * puts them at the bottom of the window (a panel covers its top). Undefined: centred at the top.
 */
export interface ToastArea {
  right?: number
  top?: number
  bottom?: boolean
}

export const toastArea = shallowRef<ToastArea | undefined>(undefined)

export function setToastArea(area: ToastArea | undefined): void {
  const current = toastArea.value
  if (current?.right === area?.right && current?.top === area?.top && current?.bottom === area?.bottom) return
  toastArea.value = area
}

export const toast = {
  info: (text: string) => showToast(text, 'info'),
  success: (text: string) => showToast(text, 'success'),
  error: (text: string) => showToast(text, 'error'),
}

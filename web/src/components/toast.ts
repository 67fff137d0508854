// Short notices at the top of the window. Any module may show one; App.vue holds the one
// ToastHost that renders them.

import { shallowReactive } from 'vue'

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

export const toast = {
  info: (text: string) => showToast(text, 'info'),
  success: (text: string) => showToast(text, 'success'),
  error: (text: string) => showToast(text, 'error'),
}

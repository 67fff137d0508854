// Short notices. Any module may show one; App.vue holds the one ToastHost that renders them,
// in the open view's notice lane or floating at the top of the window.

import { computed, readonly, shallowReactive, shallowReadonly, shallowRef } from 'vue'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  text: string
}

export const kToastMs = 3_000
export const kErrorToastMs = 5_000
const kMaxToasts = 5

const shown = shallowReactive<Toast[]>([])
let nextId = 1

/** The notices shown now, oldest first; `showToast` and `dismissToast` change them. */
export const toasts = shallowReadonly(shown)

export function dismissToast(id: number): void {
  const index = shown.findIndex((toast) => toast.id === id)
  if (index >= 0) shown.splice(index, 1)
}

/** Takes every notice down at once. */
export function dismissAllToasts(): void {
  shown.splice(0)
}

/** Shows `text` (already translated) for `durationMs`; answers its id. */
export function showToast(text: string, kind: ToastKind = 'info', durationMs = kind === 'error' ? kErrorToastMs : kToastMs): number {
  const id = nextId++
  shown.push({ id, kind, text })
  while (shown.length > kMaxToasts) shown.shift()
  if (durationMs > 0) setTimeout(() => dismissToast(id), durationMs)
  return id
}

/**
 * Notices that belong to one screen or panel: `dismiss()` takes down those of them still shown,
 * so that a panel's notice ("项目启动成功…") does not stay over the screen shown after it.
 */
export function scopedToasts() {
  const mine = new Set<number>()
  const show = (text: string, kind: ToastKind): number => {
    for (const id of mine) if (!shown.some((toast) => toast.id === id)) mine.delete(id)
    const id = showToast(text, kind)
    mine.add(id)
    return id
  }
  return {
    info: (text: string) => show(text, 'info'),
    success: (text: string) => show(text, 'success'),
    error: (text: string) => show(text, 'error'),
    dismiss(): void {
      for (const id of mine) dismissToast(id)
      mine.clear()
    },
  }
}

/**
 * Where notices appear. A view may hold a notice lane (`setToastLane`): a row of its own
 * layout, so that notices push its content aside instead of covering it (the chat keeps one
 * under its toolbar, above the messages). Without a lane, while a modal is open, or while
 * `atBottom` holds (a panel covers the lane), they float: at the top of the window, centred,
 * or at its bottom.
 */
const lane = shallowRef<HTMLElement | null>(null)
const atBottom = shallowRef(false)
const modals = shallowRef(0)

// Read-only outside; the functions below change them.
/** The notice lane, or null. */
export const toastLane = computed(() => lane.value)
export const toastsAtBottom = readonly(atBottom)
/** How many modal frames are open: a lane under one would hide the notices behind it. */
export const openModals = readonly(modals)

/** Makes `element` the notice lane. */
export function setToastLane(element: HTMLElement): void {
  lane.value = element
}

/** Gives up the lane `element` holds; nothing happens when another element holds it now. */
export function releaseToastLane(element: HTMLElement | null): void {
  if (element !== null && lane.value === element) lane.value = null
}

export function setToastsAtBottom(bottom: boolean): void {
  atBottom.value = bottom
}

export function modalOpened(): void {
  modals.value++
}

export function modalClosed(): void {
  modals.value = Math.max(0, modals.value - 1)
}

export const toast = {
  info: (text: string) => showToast(text, 'info'),
  success: (text: string) => showToast(text, 'success'),
  error: (text: string) => showToast(text, 'error'),
}

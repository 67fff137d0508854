import type { SQLiteQueue } from './queue'

export interface StorageGlobals {
  __QVX_SQLITE_QUEUE__?: SQLiteQueue
  __QVX_SQLITE_FLUSH__?: (generation: unknown) => Promise<void>
}

export type StorageWindow = Window & StorageGlobals

/**
 * The page's top window when it has this window's origin and can be reached, else this
 * window. The queue, the exit hook and the exit-cancelled listener live there, so frames of
 * the same origin share them.
 */
export function topWindow(self: Window = window): StorageWindow {
  try {
    const top = self.top
    if (top && top !== self && top.location.origin === self.location.origin) return top as StorageWindow
  } catch {
    // A top window of another origin.
  }
  return self as StorageWindow
}

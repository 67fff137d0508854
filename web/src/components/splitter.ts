// The rules of a separator between two panes that sets the width of one of them (Splitter.vue):
// a drag moves the separator with the pointer, the arrow keys move it by a step, Home and End
// to the far left and right, and the width always stays within its bounds, in whole pixels.

/** Where the pane whose width the separator sets lies: left of it ("before") or right ("after"). */
export type SplitterSide = 'before' | 'after'

export interface SplitterBounds {
  min: number
  max: number
}

export const kSplitterStep = 20

/** `size` rounded to whole pixels and kept within `bounds` (the minimum wins over a smaller maximum). */
export function clampSize(size: number, bounds: SplitterBounds): number {
  return Math.max(bounds.min, Math.min(bounds.max, Math.round(size)))
}

/**
 * The pane's width after the pointer moved `delta` px to the right since the drag began at
 * width `start`: a pane left of the separator grows with it, one right of it shrinks.
 */
export function dragSize(start: number, delta: number, bounds: SplitterBounds, side: SplitterSide): number {
  return clampSize(side === 'before' ? start + delta : start - delta, bounds)
}

/**
 * The pane's width after `key` on the separator at width `size`, or null for a key it does
 * not take. ArrowLeft and ArrowRight move the separator by `step` px that way, Home to the
 * far left, End to the far right.
 */
export function keySize(key: string, size: number, bounds: SplitterBounds, side: SplitterSide, step = kSplitterStep): number | null {
  const grow = side === 'before' ? 1 : -1
  switch (key) {
    case 'ArrowLeft':
      return clampSize(size - grow * step, bounds)
    case 'ArrowRight':
      return clampSize(size + grow * step, bounds)
    case 'Home':
      return clampSize(side === 'before' ? bounds.min : bounds.max, bounds)
    case 'End':
      return clampSize(side === 'before' ? bounds.max : bounds.min, bounds)
    default:
      return null
  }
}

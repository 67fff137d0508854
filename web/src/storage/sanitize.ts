import { toRaw } from 'vue'
import { kBigInt, kCycle } from './texts'

/**
 * A plain copy of a record as it may be stored: reactive wrappers unwrapped, dates as ISO
 * texts, function, symbol and undefined fields dropped. Throws Error(kBigInt) for a big
 * integer anywhere and Error(kCycle) for an object met again inside itself; the same object
 * in two sibling branches is copied twice. Values that are not objects pass unchanged.
 */
export function formatData<T>(value: T): T {
  return copyValue(value, new Set()) as T
}

function copyValue(value: unknown, ancestors: Set<object>): unknown {
  if (typeof value === 'bigint') throw new Error(kBigInt)
  if (typeof value !== 'object' || value === null) return value
  const raw = toRaw(value)
  if (ancestors.has(raw)) throw new Error(kCycle)
  if (raw instanceof Date) return Number.isNaN(raw.getTime()) ? null : raw.toISOString()
  ancestors.add(raw)
  try {
    if (Array.isArray(raw)) {
      // Unstorable elements keep their place, as they would in JSON.
      return raw.map((item) => (typeof item === 'function' || typeof item === 'symbol' ? null : copyValue(item, ancestors)))
    }
    const copy: Record<string, unknown> = {}
    for (const [key, item] of Object.entries(raw)) {
      if (item === undefined || typeof item === 'function' || typeof item === 'symbol') continue
      copy[key] = copyValue(item, ancestors)
    }
    return copy
  } finally {
    ancestors.delete(raw)
  }
}

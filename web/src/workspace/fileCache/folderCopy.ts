// A whole folder of the store held in memory, and how a change of the store is applied to it.

import { belowPrefix, type CacheEntryType, type CachePath } from './backend'

/** The most file bytes a copy of a project kept in memory may hold. */
export const kCopyBytes = 48 * 1024 * 1024

/**
 * A whole folder of the store as it was when it was read in path order, kept to answer listings
 * and ordered reads of that folder while the store's version is still `version`.
 */
export interface FolderCopy {
  root: string
  version: unknown
  /** The store's count of changes at `version`. */
  seq: number
  /** A listing alone: `files` holds no bytes and none are read for it. */
  pathsOnly?: true
  /** Sorted by path, as the store's keys. */
  entries: CachePath[]
  files: Map<string, Uint8Array>
  bytes: number
}

/** Where `path` is or would go in the sorted `entries`. */
export function entryIndex(entries: readonly CachePath[], path: string): number {
  let low = 0
  let high = entries.length
  while (low < high) {
    const middle = (low + high) >> 1
    if (entries[middle]!.path < path) low = middle + 1
    else high = middle
  }
  return low
}

/** The most folders and files a change may add to a kept copy; a larger one (a sync) drops it. */
export const kCopyChange = 256

/**
 * Makes the copy what the store became by the same removes, folders and files (in that order);
 * false when the change is too large to apply path by path or the copy would outgrow `kCopyBytes`.
 */
export function applyToCopy(copy: FolderCopy, removes: readonly string[], dirs: readonly string[], files: ReadonlyArray<{ path: string; content?: Uint8Array }>): boolean {
  if (dirs.length + files.length > kCopyChange) return false
  const prefix = belowPrefix(copy.root)
  const put = (path: string, type: CacheEntryType, content?: Uint8Array) => {
    if (!path.startsWith(prefix)) return
    const at = entryIndex(copy.entries, path)
    if (copy.entries[at]?.path === path) copy.entries[at] = { path, type }
    else copy.entries.splice(at, 0, { path, type })
    copy.bytes -= copy.files.get(path)?.byteLength ?? 0
    if (content) {
      copy.files.set(path, content)
      copy.bytes += content.byteLength
    } else {
      copy.files.delete(path)
    }
  }
  const drop = (from: number, to: number) => {
    for (const entry of copy.entries.splice(from, to - from)) {
      copy.bytes -= copy.files.get(entry.path)?.byteLength ?? 0
      copy.files.delete(entry.path)
    }
  }
  for (const path of removes) {
    const at = entryIndex(copy.entries, path)
    if (copy.entries[at]?.path === path) drop(at, at + 1)
    // What lies below a path is one run of the sorted entries.
    const below = belowPrefix(path)
    const from = entryIndex(copy.entries, below)
    let to = from
    while (to < copy.entries.length && copy.entries[to]!.path.startsWith(below)) to++
    drop(from, to)
  }
  for (const path of dirs) if (path !== '/') put(path, 'dir')
  for (const file of files) put(file.path, 'file', file.content)
  return copy.bytes <= kCopyBytes
}

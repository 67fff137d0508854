// The IndexedDB store's bookkeeping: the store's version and count of changes, the record of
// each change and the folders' kept listings.

import { belowPrefix, type CachePath } from './backend'

/**
 * The table of the bookkeeping records below (key `path`, the record's key as before: a schema-1
 * store kept them among the files, where the "#" they start with sorted them before every path).
 * No listing, walk or index of the files sees them.
 */
export const kMetaTable = 'meta'

/** True for the key of a version, change or listing record. */
export function isBookkeepingKey(key: IDBValidKey): boolean {
  return typeof key === 'string' && (key === kVersionKey || key.startsWith(kChangePrefix) || key.startsWith(kListingPrefix))
}

/**
 * The key of the store's version record, {path, version, seq}: every transaction that changes the
 * store writes a new random version into it and counts `seq` up by one (a store written before
 * `seq` was kept counts from 0).
 */
export const kVersionKey = '#version'

export interface VersionRecord {
  version?: unknown
  seq?: unknown
}

/** The store's version and its count of changes, as a version record gives them. */
export interface Stamp {
  version: unknown
  seq: number
}

export function stampOf(record: VersionRecord | undefined): Stamp {
  return { version: record?.version, seq: typeof record?.seq === 'number' ? record.seq : 0 }
}

/**
 * The changes of the store, each under "#change:<seq>" ({path, before, version} and what it did:
 * `removes`, `dirs` and the paths of `files`, or none of them for a change too large to follow),
 * written in the same transaction as the version it made. A page holding a copy of a folder at an
 * earlier version reads the changes made since and takes them into its copy instead of reading
 * the folder again. The last `kChangesKept` are kept.
 */
export const kChangePrefix = '#change:'
export const kChangesKept = 256

export interface ChangeRecord {
  path: string
  before: unknown
  version: unknown
  removes?: string[]
  dirs?: string[]
  files?: string[]
}

export function changeKey(seq: number): string {
  return kChangePrefix + String(seq).padStart(16, '0')
}
/**
 * A folder's listing kept in the store, under "#listing:<folder>": {path, version, text}, the
 * listing as it was at the store's version `version`, its entries joined by NUL, each its type
 * ("d" or "f") and its path below the folder (without the folder and its "/"). It is used only while the store's version is still that one, so a
 * change of any page since makes it stale and the folder is listed again; a store without it
 * (older data) is listed as before.
 */
export const kListingPrefix = '#listing:'
const kListingSeparator = '\u0000'
/** The longest listing kept (characters). */
const kListingChars = 16 * 1024 * 1024

export interface ListingRecord {
  path: string
  version: unknown
  text: string
}

/**
 * The text of the kept listing of `folder`, or null when it cannot be kept (too long, a path
 * holding NUL, or an entry not below the folder).
 */
export function encodeListing(folder: string, entries: readonly CachePath[]): string | null {
  const prefix = belowPrefix(folder)
  const items: string[] = []
  let length = 0
  for (const entry of entries) {
    if (!entry.path.startsWith(prefix) || entry.path.length === prefix.length || entry.path.includes(kListingSeparator)) return null
    length += entry.path.length - prefix.length + 2
    if (length > kListingChars) return null
    items.push((entry.type === 'dir' ? 'd' : 'f') + entry.path.slice(prefix.length))
  }
  return items.join(kListingSeparator)
}

export function decodeListing(folder: string, text: string): CachePath[] {
  if (text === '') return []
  const prefix = belowPrefix(folder)
  return text.split(kListingSeparator).map((item) => ({ path: prefix + item.slice(1), type: item[0] === 'd' ? 'dir' : 'file' }))
}

let versionsMade = 0
export function newVersion(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}-${(versionsMade++).toString(36)}`
}

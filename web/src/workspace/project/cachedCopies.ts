// What the cache holds for the paths this container wrote last: the fingerprint of each copy.
// The watcher reports every change of the folder with the file's bytes, also the page's own
// saves; bytes equal to the cached copy need no second write into the cache.

import { fingerprint } from '../unsynced'

export class CachedCopies {
  private readonly copies = new Map<string, { size: number; fingerprint: string }>()

  /** The cache's copy of `rel` now holds `bytes`. */
  record(rel: string, bytes: Uint8Array): void {
    this.copies.set(rel, { size: bytes.byteLength, fingerprint: fingerprint(bytes) })
  }

  /** True when the cache's copy of `rel` is known to hold exactly `bytes`. */
  holds(rel: string, bytes: Uint8Array): boolean {
    const copy = this.copies.get(rel)
    return copy !== undefined && copy.size === bytes.byteLength && copy.fingerprint === fingerprint(bytes)
  }

  /** Forgets `rel` and everything below it: the cache's copies there are not known any more. */
  forget(rel: string): void {
    const prefix = rel === '/' ? '/' : `${rel}/`
    for (const path of [...this.copies.keys()]) if (path === rel || path.startsWith(prefix)) this.copies.delete(path)
  }

  clear(): void {
    this.copies.clear()
  }
}

// What the cache holds for the paths this container wrote last: the fingerprint of each copy.
// The watcher reports every change of the folder with the file's bytes, also the page's own
// saves; bytes equal to the cached copy need no second write into the cache, and the late report
// of an earlier save must not replace the later save that the cache already holds.

import { fingerprint } from '../unsynced'

/** Saves of one path whose report is awaited at most; older ones are forgotten. */
const kAwaitedSaves = 64

export class CachedCopies {
  /** Per path, the fingerprint (length and hash) of the cache's copy. */
  private readonly copies = new Map<string, string>()
  /** Per path, the fingerprints of this container's saves the watcher has not reported yet, oldest first. */
  private readonly awaited = new Map<string, string[]>()

  /** The cache's copy of `rel` now holds `bytes`. */
  record(rel: string, bytes: Uint8Array): void {
    this.copies.set(rel, fingerprint(bytes))
  }

  /** This container saved `bytes` to `rel`: the cache holds them and the folder reports them later. */
  saved(rel: string, bytes: Uint8Array): void {
    const copy = fingerprint(bytes)
    this.copies.set(rel, copy)
    let saves = this.awaited.get(rel)
    if (!saves) this.awaited.set(rel, (saves = []))
    // The folder does not change between two saves of the same bytes.
    if (saves.length > 0 && saves[saves.length - 1] === copy) return
    saves.push(copy)
    if (saves.length > kAwaitedSaves) saves.shift()
  }

  /**
   * The watcher reports `bytes` for `rel`: true when the cache needs no write for them — it holds
   * exactly these bytes, or they are those of a save of this container that a later one followed
   * (the folder was read before the later save reached it; the cache holds the later save already
   * and its own report is still to come). The watcher reports the folder's states in order, so
   * the saves up to the one reported are no longer awaited; bytes of no awaited save (another
   * program wrote the file) leave none awaited.
   */
  alreadyCached(rel: string, bytes: Uint8Array): boolean {
    const copy = fingerprint(bytes)
    const saves = this.awaited.get(rel)
    if (saves) {
      const at = saves.indexOf(copy)
      if (at < 0) {
        this.awaited.delete(rel)
      } else {
        saves.splice(0, at + 1)
        if (saves.length > 0) return true
        this.awaited.delete(rel)
      }
    }
    return this.copies.get(rel) === copy
  }

  /** Forgets `rel` and everything below it: the cache's copies there are not known any more. */
  forget(rel: string): void {
    const prefix = rel === '/' ? '/' : `${rel}/`
    for (const path of [...this.copies.keys()]) if (path === rel || path.startsWith(prefix)) this.copies.delete(path)
  }

  /** Forgets `rel` alone (a folder now stands there); the copies below it stay known. */
  forgetPath(rel: string): void {
    this.copies.delete(rel)
  }

  clear(): void {
    this.copies.clear()
    this.awaited.clear()
  }
}

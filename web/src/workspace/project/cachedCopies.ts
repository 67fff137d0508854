// What the cache holds for the paths this container wrote last: the fingerprint of each copy.
// The watcher reports every change of the folder with the file's bytes, also the page's own
// saves; bytes equal to the cached copy need no second write into the cache, and the late report
// of an earlier save must not replace the later save that the cache already holds.

import { fingerprint } from '../unsynced'

interface Copy {
  size: number
  fingerprint: string
}

/** Saves of one path whose report is awaited at most; older ones are forgotten. */
const kAwaitedSaves = 64

function copyOf(bytes: Uint8Array): Copy {
  return { size: bytes.byteLength, fingerprint: fingerprint(bytes) }
}

const same = (a: Copy, b: Copy) => a.size === b.size && a.fingerprint === b.fingerprint

export class CachedCopies {
  private readonly copies = new Map<string, Copy>()
  /** Per path, the saves of this container the watcher has not reported yet, oldest first. */
  private readonly awaited = new Map<string, Copy[]>()

  /** The cache's copy of `rel` now holds `bytes`. */
  record(rel: string, bytes: Uint8Array): void {
    this.copies.set(rel, copyOf(bytes))
  }

  /** This container saved `bytes` to `rel`: the cache holds them and the folder reports them later. */
  saved(rel: string, bytes: Uint8Array): void {
    const copy = copyOf(bytes)
    this.copies.set(rel, copy)
    let saves = this.awaited.get(rel)
    if (!saves) this.awaited.set(rel, (saves = []))
    // The folder does not change between two saves of the same bytes.
    if (saves.length > 0 && same(saves[saves.length - 1]!, copy)) return
    saves.push(copy)
    if (saves.length > kAwaitedSaves) saves.shift()
  }

  /**
   * The watcher reports `bytes` for `rel`: true when they are those of a save of this container
   * that a later one followed. The folder was read before the later save reached it, and the
   * cache holds the later save already; its own report is still to come. The watcher reports the
   * folder's states in order, so the saves up to the one reported are no longer awaited; bytes of
   * no awaited save (another program wrote the file) leave none awaited.
   */
  supersededSave(rel: string, bytes: Uint8Array): boolean {
    const saves = this.awaited.get(rel)
    if (!saves) return false
    const copy = copyOf(bytes)
    const at = saves.findIndex((save) => same(save, copy))
    if (at < 0) {
      this.awaited.delete(rel)
      return false
    }
    saves.splice(0, at + 1)
    if (saves.length === 0) this.awaited.delete(rel)
    return saves.length > 0
  }

  /** True when the cache's copy of `rel` is known to hold exactly `bytes`. */
  holds(rel: string, bytes: Uint8Array): boolean {
    const copy = this.copies.get(rel)
    return copy !== undefined && same(copy, copyOf(bytes))
  }

  /** Forgets `rel` and everything below it: the cache's copies there are not known any more. */
  forget(rel: string): void {
    const prefix = rel === '/' ? '/' : `${rel}/`
    for (const path of [...this.copies.keys()]) if (path === rel || path.startsWith(prefix)) this.copies.delete(path)
  }

  clear(): void {
    this.copies.clear()
    this.awaited.clear()
  }
}

// Edits that the cache holds but the project folder may lack: a write while the client was
// away, or one the host refused. Each is kept until the folder has it, with a fingerprint of the
// folder's copy as it was when the edit began, so that the next start can tell whether the
// folder changed meanwhile.

export const kUnsyncedKey = 'codebody_unsynced:'
/** The fingerprint of a path that held no file. */
export const kAbsent = 'absent'

export interface UnsyncedEdit {
  path: string
  base: string
}

export interface KeyValueStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export function memoryStore(): KeyValueStore {
  const values = new Map<string, string>()
  return {
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
    removeItem: (key) => void values.delete(key),
  }
}

export function defaultStore(): KeyValueStore {
  try {
    if (globalThis.localStorage) return globalThis.localStorage
  } catch {
    // A storage that refuses access leaves the list in memory.
  }
  return memoryStore()
}

/**
 * FNV-1a (64 bit) of the bytes with their length: enough to tell two versions of one file apart.
 * It runs on every keystroke, so the hash is kept as two 32-bit halves in plain numbers: the
 * prime is 2^40 + 0x1b3, so a step is lo * 0x1b3 plus, in the high half, hi * 0x1b3 and lo << 8,
 * every sum staying below 2^53. The text is the hash in hex without leading zeros.
 */
export function fingerprint(bytes: Uint8Array | null): string {
  if (!bytes) return kAbsent
  let hi = 0xcbf29ce4
  let lo = 0x84222325
  for (let i = 0; i < bytes.length; i++) {
    lo = (lo ^ bytes[i]!) >>> 0
    const low = lo * 0x1b3
    hi = (hi * 0x1b3 + Math.floor(low / 0x100000000) + lo * 256) >>> 0
    lo = low >>> 0
  }
  const hash = hi === 0 ? lo.toString(16) : hi.toString(16) + lo.toString(16).padStart(8, '0')
  return `${bytes.length}:${hash}`
}

export class UnsyncedEdits {
  private readonly entries = new Map<string, string>()

  constructor(
    private readonly project: string,
    private readonly store: KeyValueStore = defaultStore(),
  ) {
    try {
      const saved: unknown = JSON.parse(store.getItem(kUnsyncedKey + project) ?? '[]')
      if (Array.isArray(saved)) {
        for (const item of saved as Array<Partial<UnsyncedEdit>>) {
          if (typeof item?.path === 'string' && typeof item.base === 'string') this.entries.set(item.path, item.base)
        }
      }
    } catch (error) {
      console.error('reading the list of unsynced edits failed', error)
    }
  }

  get size(): number {
    return this.entries.size
  }

  has(path: string): boolean {
    return this.entries.has(path)
  }

  list(): UnsyncedEdit[] {
    return [...this.entries].map(([path, base]) => ({ path, base }))
  }

  /** Records that an edit of `path` began; a path already listed keeps its first base. */
  begin(path: string, base: string): void {
    if (this.entries.has(path)) return
    this.entries.set(path, base)
    this.save()
  }

  /** The folder has the cache's copy of `path` (and of everything below it). */
  done(path: string): void {
    let changed = false
    for (const listed of [...this.entries.keys()]) {
      if (listed === path || listed.startsWith(`${path === '/' ? '' : path}/`)) {
        this.entries.delete(listed)
        changed = true
      }
    }
    if (changed) this.save()
  }

  clear(): void {
    this.entries.clear()
    this.save()
  }

  private save(): void {
    try {
      if (this.entries.size === 0) this.store.removeItem(kUnsyncedKey + this.project)
      else this.store.setItem(kUnsyncedKey + this.project, JSON.stringify(this.list()))
    } catch (error) {
      console.error('saving the list of unsynced edits failed', error)
    }
  }
}

/** "a/b.txt" → "a/b.unsynced.txt", then "a/b.unsynced-2.txt" ... for the first free name. */
export function conflictName(path: string, attempt: number): string {
  const cut = path.lastIndexOf('/')
  const folder = path.slice(0, cut + 1)
  const name = path.slice(cut + 1)
  const dot = name.lastIndexOf('.')
  const stem = dot > 0 ? name.slice(0, dot) : name
  const extension = dot > 0 ? name.slice(dot) : ''
  return `${folder}${stem}.unsynced${attempt > 1 ? `-${attempt}` : ''}${extension}`
}

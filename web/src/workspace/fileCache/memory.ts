import { belowPrefix, type CacheBackend, type CacheBatch, type CacheEntry, type CacheEntryType, type CachePath } from './backend'

/** A cache that lives as long as the page: for tests and for browsers without storage. */
export class MemoryBackend implements CacheBackend {
  readonly kind = 'memory' as const
  private readonly entries = new Map<string, { type: CacheEntryType; bytes: Uint8Array; lastModified: number }>()

  async stat(path: string): Promise<CacheEntry | null> {
    if (path === '/') return { path, type: 'dir', size: 0, lastModified: 0 }
    const entry = this.entries.get(path)
    return entry ? { path, type: entry.type, size: entry.bytes.byteLength, lastModified: entry.lastModified } : null
  }
  async read(path: string): Promise<Uint8Array | null> {
    const entry = this.entries.get(path)
    return entry?.type === 'file' ? new Uint8Array(entry.bytes) : null
  }
  async write(path: string, bytes: Uint8Array): Promise<void> {
    this.entries.set(path, { type: 'file', bytes: new Uint8Array(bytes), lastModified: Date.now() })
  }
  async writeMany(files: Array<{ path: string; bytes: Uint8Array }>): Promise<void> {
    for (const file of files) await this.write(file.path, file.bytes)
  }
  async commit(batch: CacheBatch): Promise<void> {
    for (const path of batch.removes ?? []) await this.remove(path)
    for (const path of batch.dirs ?? []) await this.mkdir(path)
    await this.writeMany([...(batch.files ?? [])])
  }
  async readMany(paths: readonly string[]): Promise<Array<Uint8Array | null>> {
    return Promise.all(paths.map((path) => this.read(path)))
  }
  async listing(path: string): Promise<CachePath[]> {
    return (await this.walk(path)).map((entry) => ({ path: entry.path, type: entry.type }))
  }
  async mkdir(path: string): Promise<void> {
    if (path !== '/') this.entries.set(path, { type: 'dir', bytes: new Uint8Array(0), lastModified: Date.now() })
  }
  async walk(path: string): Promise<CacheEntry[]> {
    const prefix = belowPrefix(path)
    const found: CacheEntry[] = []
    for (const [at, entry] of this.entries) {
      if (at.startsWith(prefix)) found.push({ path: at, type: entry.type, size: entry.bytes.byteLength, lastModified: entry.lastModified })
    }
    return found
  }
  async remove(path: string): Promise<void> {
    const prefix = belowPrefix(path)
    for (const at of [...this.entries.keys()]) if (at === path || at.startsWith(prefix)) this.entries.delete(at)
  }
}

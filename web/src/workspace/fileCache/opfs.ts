// The origin-private file system, when the web view offers one that can really write.

import { baseName, parentPath } from '../paths'
import { notFound, type CacheBackend, type CacheBatch, type CacheEntry, type CachePath } from './backend'

/** How many files the origin-private file system writes or reads at a time. */
const kOpfsParallel = 16

/** Runs `work` over `items` with at most `limit` at a time; fails with the first failure. */
async function inParallel<T>(items: readonly T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0
  const worker = async (): Promise<void> => {
    while (next < items.length) await work(items[next++]!)
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
}

type DirectoryHandle = FileSystemDirectoryHandle & {
  entries(): AsyncIterableIterator<[string, FileSystemHandle]>
}

function isMissing(error: unknown): boolean {
  const name = (error as { name?: string } | null)?.name
  return name === 'NotFoundError' || name === 'TypeMismatchError'
}

const kSwapSuffix = '.crswap'

/** True when `name` is the swap file of a write in progress to one of `files` (names in the same folder). */
function isSwapFile(name: string, files: ReadonlySet<string>): boolean {
  if (!name.endsWith(kSwapSuffix)) return false
  const base = name.slice(0, -kSwapSuffix.length)
  if (files.has(base)) return true
  const numbered = /^(.+)\.\d+$/.exec(base)
  return numbered !== null && files.has(numbered[1]!)
}

/**
 * The entries of a folder without the swap files of writes in progress. While a writable of a
 * file is open the browser keeps what was written so far in "<name>.crswap" (or
 * "<name>.<n>.crswap" beside another open one) in the same folder, and lists it; it is taken
 * for a swap file only while the file "<name>" is beside it, so a file of the project that merely
 * ends so is kept.
 */
async function folderEntries(folder: DirectoryHandle): Promise<Array<[string, FileSystemHandle]>> {
  const all: Array<[string, FileSystemHandle]> = []
  for await (const entry of folder.entries()) all.push(entry)
  const files = new Set(all.filter(([, handle]) => handle.kind === 'file').map(([name]) => name))
  return all.filter(([name, handle]) => handle.kind !== 'file' || !isSwapFile(name, files))
}

/** The origin-private file system, written through createWritable. */
export class OpfsBackend implements CacheBackend {
  readonly kind = 'opfs' as const

  constructor(private readonly root: DirectoryHandle) {}

  /** The backend, or null when the web view has no origin-private file system it can write. */
  static async open(storage: StorageManager | undefined = globalThis.navigator?.storage): Promise<OpfsBackend | null> {
    if (typeof storage?.getDirectory !== 'function') return null
    try {
      const root = (await storage.getDirectory()) as DirectoryHandle
      const probe = await root.getFileHandle('.qvx-cache-probe', { create: true })
      if (typeof (probe as { createWritable?: unknown }).createWritable !== 'function') return null
      const writable = await probe.createWritable()
      await writable.write(new Uint8Array([1]))
      await writable.close()
      const size = (await probe.getFile()).size
      await root.removeEntry('.qvx-cache-probe')
      return size === 1 ? new OpfsBackend(root) : null
    } catch {
      return null
    }
  }

  private parts(path: string): string[] {
    return path.split('/').filter(Boolean)
  }

  private async folder(path: string): Promise<DirectoryHandle | null> {
    let at = this.root
    for (const part of this.parts(path)) {
      try {
        at = (await at.getDirectoryHandle(part)) as DirectoryHandle
      } catch (error) {
        if (isMissing(error)) return null
        throw error
      }
    }
    return at
  }

  private async file(path: string): Promise<FileSystemFileHandle | null> {
    const parent = await this.folder(parentPath(path))
    if (!parent) return null
    try {
      return await parent.getFileHandle(baseName(path))
    } catch (error) {
      if (isMissing(error)) return null
      throw error
    }
  }

  async stat(path: string): Promise<CacheEntry | null> {
    if (path === '/') return { path, type: 'dir', size: 0, lastModified: 0 }
    const handle = await this.file(path)
    if (handle) {
      const file = await handle.getFile()
      return { path, type: 'file', size: file.size, lastModified: file.lastModified }
    }
    return (await this.folder(path)) ? { path, type: 'dir', size: 0, lastModified: 0 } : null
  }

  async read(path: string): Promise<Uint8Array | null> {
    const handle = await this.file(path)
    if (!handle) return null
    return new Uint8Array(await (await handle.getFile()).arrayBuffer())
  }

  async write(path: string, bytes: Uint8Array): Promise<void> {
    const parent = await this.folder(parentPath(path))
    if (!parent) throw notFound(parentPath(path))
    const handle = await parent.getFileHandle(baseName(path), { create: true })
    const writable = await handle.createWritable()
    try {
      await writable.write(new Uint8Array(bytes))
      await writable.close()
    } catch (error) {
      await writable.abort().catch(() => undefined)
      throw error
    }
  }

  async writeMany(files: Array<{ path: string; bytes: Uint8Array }>): Promise<void> {
    await inParallel(files, kOpfsParallel, (file) => this.write(file.path, file.bytes))
  }

  async commit(batch: CacheBatch): Promise<void> {
    for (const path of batch.removes ?? []) await this.remove(path)
    for (const path of batch.dirs ?? []) await this.mkdir(path)
    await this.writeMany([...(batch.files ?? [])])
  }

  async listing(path: string): Promise<CachePath[]> {
    const entries: CachePath[] = []
    const visit = async (folder: DirectoryHandle, at: string): Promise<void> => {
      const below: Array<Promise<void>> = []
      for (const [name, handle] of await folderEntries(folder)) {
        const child = at === '/' ? `/${name}` : `${at}/${name}`
        if (handle.kind === 'directory') {
          entries.push({ path: child, type: 'dir' })
          below.push(visit(handle as DirectoryHandle, child).catch(() => undefined))
        } else {
          entries.push({ path: child, type: 'file' })
        }
      }
      await Promise.all(below)
    }
    const start = await this.folder(path)
    if (start) await visit(start, path)
    return entries
  }

  async mkdir(path: string): Promise<void> {
    const parent = await this.folder(parentPath(path))
    if (!parent) throw notFound(parentPath(path))
    if (path !== '/') await parent.getDirectoryHandle(baseName(path), { create: true })
  }

  async walk(path: string): Promise<CacheEntry[]> {
    const entries: CacheEntry[] = []
    const visit = async (folder: DirectoryHandle, at: string): Promise<void> => {
      for (const [name, handle] of await folderEntries(folder)) {
        const child = at === '/' ? `/${name}` : `${at}/${name}`
        try {
          if (handle.kind === 'directory') {
            entries.push({ path: child, type: 'dir', size: 0, lastModified: 0 })
            await visit(handle as DirectoryHandle, child)
          } else {
            const file = await (handle as FileSystemFileHandle).getFile()
            entries.push({ path: child, type: 'file', size: file.size, lastModified: file.lastModified })
          }
        } catch {
          // An entry that cannot be read is left out of the listing.
        }
      }
    }
    const start = await this.folder(path)
    if (start) await visit(start, path)
    return entries
  }

  async readMany(paths: readonly string[]): Promise<Array<Uint8Array | null>> {
    // Each folder on the way is opened once for all the paths, and the files are read side by side.
    const folders = new Map<string, Promise<DirectoryHandle | null>>()
    const folder = (at: string): Promise<DirectoryHandle | null> => {
      let known = folders.get(at)
      if (!known) {
        known =
          at === '/'
            ? Promise.resolve(this.root)
            : folder(parentPath(at)).then(async (parent) => (parent ? ((await parent.getDirectoryHandle(baseName(at))) as DirectoryHandle) : null))
        folders.set(at, known)
      }
      return known
    }
    return Promise.all(
      paths.map(async (at) => {
        try {
          const parent = await folder(parentPath(at))
          if (!parent) return null
          const file = await (await parent.getFileHandle(baseName(at))).getFile()
          return new Uint8Array(await file.arrayBuffer())
        } catch {
          return null
        }
      }),
    )
  }

  async remove(path: string): Promise<void> {
    if (path === '/') {
      for await (const [name] of this.root.entries()) await this.root.removeEntry(name, { recursive: true })
      return
    }
    const parent = await this.folder(parentPath(path))
    if (!parent) return
    try {
      await parent.removeEntry(baseName(path), { recursive: true })
    } catch (error) {
      if (!isMissing(error)) throw error
    }
  }
}


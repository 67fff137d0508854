// The browser-side cache of project files. One store holds every project, each under
// "/<project>". The origin-private file system is used when the web view offers one that can
// really write; otherwise an IndexedDB database "filesystem" with one table "files".

import { bytesToWrite } from '../../runtime/encoding'
import { baseName, compareEntries, normalizePath, parentPath } from '../paths'
import { belowPrefix, notFound, readInRuns, type CacheBackend, type CacheBatch, type CacheEntry, type CachePath, type CacheTreeNode, type ReadVisitor } from './backend'
import { IndexedDbBackend } from './indexedDb'
import { MemoryBackend } from './memory'
import { OpfsBackend } from './opfs'

export class ProjectFileCache {
  private constructor(readonly backend: CacheBackend) {}

  /** Opens the best store the web view offers: OPFS, else IndexedDB, else memory. */
  static async open(options: { storage?: StorageManager; indexedDB?: IDBFactory; IDBKeyRange?: typeof IDBKeyRange } = {}): Promise<ProjectFileCache> {
    const opfs = await OpfsBackend.open(options.storage)
    if (opfs) return new ProjectFileCache(opfs)
    const factory = options.indexedDB ?? globalThis.indexedDB
    if (factory) {
      try {
        return new ProjectFileCache(await IndexedDbBackend.open(factory, options.IDBKeyRange ?? globalThis.IDBKeyRange))
      } catch (error) {
        console.error('opening the project file cache failed', error)
      }
    }
    return new ProjectFileCache(new MemoryBackend())
  }

  static over(backend: CacheBackend): ProjectFileCache {
    return new ProjectFileCache(backend)
  }

  get kind(): CacheBackend['kind'] {
    return this.backend.kind
  }

  async stat(path: string): Promise<CacheEntry | null> {
    return this.backend.stat(normalizePath(path))
  }

  async exists(path: string): Promise<boolean> {
    return (await this.stat(path)) !== null
  }

  /** Creates `path` and its missing parents. It is not an error if the folder exists. */
  async mkdir(path: string): Promise<void> {
    const normal = normalizePath(path)
    if (normal === '/') return
    const existing = await this.backend.stat(normal)
    if (existing?.type === 'dir') return
    if (existing) throw new Error(`EEXIST: file already exists, '${normal}'`)
    await this.mkdir(parentPath(normal))
    await this.backend.mkdir(normal)
  }

  async readFile(path: string): Promise<Uint8Array> {
    const normal = normalizePath(path)
    const bytes = await this.backend.read(normal)
    if (!bytes) throw notFound(normal)
    return bytes
  }

  async readTextFile(path: string): Promise<string> {
    return new TextDecoder().decode(await this.readFile(path))
  }

  /** Writes a file, creating its missing parent folders. */
  async writeFile(path: string, data: string | Uint8Array | ArrayBuffer | ArrayBufferView): Promise<void> {
    const normal = normalizePath(path)
    await this.mkdir(parentPath(normal))
    await this.backend.write(normal, bytesToWrite(data))
  }

  /** Writes many files whose folders were created before. */
  async writeMany(files: Array<{ path: string; bytes: Uint8Array }>): Promise<void> {
    await this.backend.writeMany(files.map((file) => ({ path: normalizePath(file.path), bytes: file.bytes })))
  }

  /** The bytes of many files, null where there is no such file; one transaction where the store has them. */
  async readMany(paths: readonly string[]): Promise<Array<Uint8Array | null>> {
    return this.backend.readMany(paths.map(normalizePath))
  }

  /**
   * Removes paths (with everything below), creates folders (parents first) and writes files
   * whose folders exist or are created in the same batch; one transaction where the store has
   * them, so a failure leaves the cache as it was.
   */
  async commit(batch: CacheBatch): Promise<void> {
    await this.backend.commit({
      removes: (batch.removes ?? []).map(normalizePath),
      dirs: (batch.dirs ?? []).map(normalizePath),
      files: (batch.files ?? []).map((file) => ({ path: normalizePath(file.path), bytes: file.bytes })),
    })
  }

  /** Paths and types below `path`, without reading sizes or content. */
  async listing(path: string): Promise<CachePath[]> {
    return this.backend.listing(normalizePath(path))
  }

  /**
   * Reads files below `root` in the order of `paths` (normalised, sorted), a run at a time, until
   * `visit` answers false; see `CacheBackend.readInOrder`.
   */
  async readInOrder(root: string, paths: readonly string[], visit: ReadVisitor): Promise<void> {
    const normal = paths.map(normalizePath)
    if (this.backend.readInOrder) await this.backend.readInOrder(normalizePath(root), normal, visit)
    else await readInRuns(this.backend, normal, visit)
  }

  /** Removes a file or a folder with all it holds. It is not an error if nothing is there. */
  async remove(path: string): Promise<void> {
    await this.backend.remove(normalizePath(path))
  }

  /**
   * Moves a file, or a folder with its whole subtree, in one `commit`: the source goes and the
   * target's missing parents, its folders and its files come in the same transaction, so a
   * failure leaves both where they were. A folder cannot move below itself.
   */
  async rename(from: string, to: string): Promise<void> {
    const source = normalizePath(from)
    const target = normalizePath(to)
    const entry = await this.backend.stat(source)
    if (!entry) throw notFound(source)
    if (entry.type === 'dir' && target.startsWith(belowPrefix(source))) {
      throw new Error(`EINVAL: invalid argument, rename '${source}' -> '${target}'`)
    }
    if (entry.type === 'file') {
      const dirs = await this.missingFolders(parentPath(target))
      await this.backend.commit({ removes: [source], dirs, files: [{ path: target, bytes: await this.readFile(source) }] })
      return
    }
    const dirs = await this.missingFolders(target)
    // Sorted by path, every folder comes before what it holds.
    const below = (await this.backend.walk(source)).sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
    const moved = (path: string) => target + path.slice(source.length)
    const paths = below.filter((item) => item.type === 'file').map((item) => item.path)
    const contents = await this.backend.readMany(paths)
    for (const item of below) if (item.type === 'dir') dirs.push(moved(item.path))
    const files = paths.map((path, i) => ({ path: moved(path), bytes: contents[i] ?? new Uint8Array(0) }))
    await this.backend.commit({ removes: [source], dirs, files })
  }

  /** The folders from the topmost missing one down to `path` (normalised), parents first. */
  private async missingFolders(path: string): Promise<string[]> {
    const missing: string[] = []
    for (let at = path; at !== '/'; at = parentPath(at)) {
      const existing = await this.backend.stat(at)
      if (existing?.type === 'dir') break
      if (existing) throw new Error(`EEXIST: file already exists, '${at}'`)
      missing.unshift(at)
    }
    return missing
  }

  /** Every entry below `path`. */
  async walk(path: string): Promise<CacheEntry[]> {
    return this.backend.walk(normalizePath(path))
  }

  /** The folder's content as a sorted tree; paths are relative to `path`. */
  async tree(path: string): Promise<CacheTreeNode[]> {
    const root = normalizePath(path)
    const entries = await this.backend.listing(root)
    const byParent = new Map<string, CacheTreeNode[]>()
    for (const entry of entries) {
      const relative = root === '/' ? entry.path : entry.path.slice(root.length)
      const node: CacheTreeNode = { name: baseName(entry.path), path: relative, type: entry.type === 'dir' ? 'folder' : 'file' }
      if (node.type === 'folder') node.children = []
      const parent = parentPath(relative)
      let list = byParent.get(parent)
      if (!list) byParent.set(parent, (list = []))
      list.push(node)
    }
    const build = (at: string): CacheTreeNode[] => {
      const list = (byParent.get(at) ?? []).sort(compareEntries)
      for (const node of list) if (node.children) node.children = build(node.path)
      return list
    }
    return build('/')
  }
}

let shared: Promise<ProjectFileCache> | undefined

/** The one cache of the page. */
export function sharedFileCache(): Promise<ProjectFileCache> {
  shared ??= ProjectFileCache.open()
  return shared
}

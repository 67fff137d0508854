// What every store of the project file cache offers, and the helpers its backends share.
// One store holds every project, each under "/<project>".

export type CacheEntryType = 'file' | 'dir'

export interface CacheEntry {
  path: string
  type: CacheEntryType
  size: number
  lastModified: number
}

/** An entry of a listing that reads neither sizes nor contents. */
export interface CachePath {
  path: string
  type: CacheEntryType
}

export interface CacheTreeNode {
  name: string
  path: string
  type: 'file' | 'folder'
  children?: CacheTreeNode[]
}

/** The storage underneath; every path is normalised and parents of writes exist. */
export interface CacheBackend {
  readonly kind: 'opfs' | 'indexeddb' | 'memory'
  stat(path: string): Promise<CacheEntry | null>
  /** The bytes of a file, or null when there is no such file. */
  read(path: string): Promise<Uint8Array | null>
  write(path: string, bytes: Uint8Array): Promise<void>
  mkdir(path: string): Promise<void>
  /** Every entry below `path` (not `path` itself), in no particular order. */
  walk(path: string): Promise<CacheEntry[]>
  /** Removes `path` with everything below it; a missing path is not an error. */
  remove(path: string): Promise<void>
  /** Writes many files whose folders exist; one transaction where the backend has them. */
  writeMany(files: Array<{ path: string; bytes: Uint8Array }>): Promise<void>
  /**
   * The bytes of each of `paths`, in the order given; null for a path that holds no file or cannot
   * be read. Many paths cost few requests where the backend can read them together.
   */
  readMany(paths: readonly string[]): Promise<Array<Uint8Array | null>>
  /**
   * Removes, then creates folders, then writes files, in that order; one transaction where the
   * backend has them, so a failure leaves none of it done. Folders come parents first; the
   * files' folders exist or are among `dirs`.
   */
  commit(batch: CacheBatch): Promise<void>
  /** Paths and types of every entry below `path` (not `path` itself), without sizes or content. */
  listing(path: string): Promise<CachePath[]>
  /**
   * Reads the files `paths` (sorted, all below `root`) in their order, a run at a time: `visit`
   * gets the index of the run's first path and the run's contents (null where there is no file
   * or it cannot be read) and answers whether to go on. The arrays given must not be changed.
   * Backends without it are read with `readMany`.
   */
  readInOrder?(root: string, paths: readonly string[], visit: ReadVisitor): Promise<void>
}

/** See `CacheBackend.readInOrder`. */
export type ReadVisitor = (from: number, contents: ReadonlyArray<Uint8Array | null>) => boolean

/** Changes the cache makes together (see `CacheBackend.commit`). */
export interface CacheBatch {
  removes?: readonly string[]
  dirs?: readonly string[]
  files?: ReadonlyArray<{ path: string; bytes: Uint8Array }>
}

/** Files per `readMany` of an ordered read over a backend without its own, and how many are in flight. */
const kReadBatch = 256
const kBatchesAhead = 3

/**
 * `CacheBackend.readInOrder` over `readMany`: batches of `kReadBatch` paths, a few ahead of the
 * visitor; a batch that fails as a whole reads as no files.
 */
export async function readInRuns(backend: CacheBackend, paths: readonly string[], visit: ReadVisitor): Promise<void> {
  const batch = (from: number) => {
    const run = paths.slice(from, from + kReadBatch)
    return backend.readMany(run).catch(() => run.map(() => null))
  }
  const ahead: Array<Promise<Array<Uint8Array | null>>> = []
  let queued = 0
  const fill = () => {
    while (ahead.length < kBatchesAhead && queued < paths.length) {
      ahead.push(batch(queued))
      queued += kReadBatch
    }
  }
  fill()
  for (let from = 0; ahead.length > 0; from += kReadBatch) {
    const contents = await ahead.shift()!
    fill()
    if (!visit(from, contents)) return
  }
}

export function notFound(path: string): Error {
  return new Error(`ENOENT: no such file or directory, '${path}'`)
}

/** What precedes the path of every entry below `folder`. */
export function belowPrefix(folder: string): string {
  return folder === '/' ? '/' : `${folder}/`
}

// The browser-side cache of project files. One store holds every project, each under
// "/<project>". The origin-private file system is used when the web view offers one that can
// really write; otherwise an IndexedDB database "filesystem" with one table "files".

import { bytesToWrite } from '../runtime/encoding'
import { idbDone, idbRequest } from '../storage/idb'
import { baseName, compareEntries, normalizePath, parentPath } from './paths'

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

function notFound(path: string): Error {
  return new Error(`ENOENT: no such file or directory, '${path}'`)
}

interface FileRecord {
  path: string
  content: Uint8Array
  type: CacheEntryType
  size: number
  lastModified: number
}

/** What precedes the path of every entry below `folder`. */
function belowPrefix(folder: string): string {
  return folder === '/' ? '/' : `${folder}/`
}

function descendants(keys: typeof IDBKeyRange, path: string): IDBKeyRange {
  const prefix = belowPrefix(path)
  return keys.bound(prefix, `${prefix}\uffff`, false, false)
}

function toEntry(record: FileRecord): CacheEntry {
  return { path: record.path, type: record.type, size: record.size, lastModified: record.lastModified }
}

export const kCacheDatabase = 'filesystem'
/**
 * The key of the store's version record, {path, version, seq}: every transaction that changes the
 * store writes a new random version into it and counts `seq` up by one (a store written before
 * `seq` was kept counts from 0). The key lies outside every path ("#" sorts before "/") and the
 * record has no `type` or `lastModified`, so no listing, walk or index sees it.
 */
const kVersionKey = '#version'

interface VersionRecord {
  version?: unknown
  seq?: unknown
}

/** The store's version and its count of changes, as a version record gives them. */
interface Stamp {
  version: unknown
  seq: number
}

function stampOf(record: VersionRecord | undefined): Stamp {
  return { version: record?.version, seq: typeof record?.seq === 'number' ? record.seq : 0 }
}

/**
 * The changes of the store, each under "#change:<seq>" ({path, before, version} and what it did:
 * `removes`, `dirs` and the paths of `files`, or none of them for a change too large to follow),
 * written in the same transaction as the version it made. A page holding a copy of a folder at an
 * earlier version reads the changes made since and takes them into its copy instead of reading
 * the folder again. The last `kChangesKept` are kept; like the version record they lie outside
 * every path and have no `type` or `lastModified`.
 */
const kChangePrefix = '#change:'
const kChangesKept = 256

interface ChangeRecord {
  path: string
  before: unknown
  version: unknown
  removes?: string[]
  dirs?: string[]
  files?: string[]
}

function changeKey(seq: number): string {
  return kChangePrefix + String(seq).padStart(16, '0')
}
/**
 * A folder's listing kept in the store, under "#listing:<folder>": {path, version, text}, the
 * listing as it was at the store's version `version`, its entries joined by NUL, each its type
 * ("d" or "f") and its path below the folder (without the folder and its "/"). It is used only while the store's version is still that one, so a
 * change of any page since makes it stale and the folder is listed again. Like the version
 * record it lies outside every path and has no `type` or `lastModified`; a store without it
 * (older data) is listed as before.
 */
const kListingPrefix = '#listing:'
const kListingSeparator = '\u0000'
/** The longest listing kept (characters). */
const kListingChars = 16 * 1024 * 1024

interface ListingRecord {
  path: string
  version: unknown
  text: string
}

/**
 * The text of the kept listing of `folder`, or null when it cannot be kept (too long, a path
 * holding NUL, or an entry not below the folder).
 */
function encodeListing(folder: string, entries: readonly CachePath[]): string | null {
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

function decodeListing(folder: string, text: string): CachePath[] {
  if (text === '') return []
  const prefix = belowPrefix(folder)
  return text.split(kListingSeparator).map((item) => ({ path: prefix + item.slice(1), type: item[0] === 'd' ? 'dir' : 'file' }))
}

/** Files in the first run of a read in path order; each next run is twice as long, up to the longest. */
const kFirstRun = 128
const kLongestRun = 2048
/** The content a run of a read in path order is sized to, from the mean size of the files read before. */
const kRunBytes = 4 * 1024 * 1024
/** Runs of a read in path order that are in flight at a time. */
const kOrderedAhead = 6

/** One run of a read in path order: the files `from` to `to` (not included) and its read. */
interface Run {
  from: number
  to: number
  read: Promise<[unknown, FileRecord[]] | null>
}
/** The most file bytes a copy of a project kept in memory may hold. */
const kCopyBytes = 48 * 1024 * 1024

/**
 * A whole folder of the store as it was when it was read in path order, kept to answer listings
 * and ordered reads of that folder while the store's version is still `version`.
 */
interface FolderCopy {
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
function entryIndex(entries: readonly CachePath[], path: string): number {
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
const kCopyChange = 256

/**
 * Makes the copy what the store became by the same removes, folders and files (in that order);
 * false when the change is too large to apply path by path or the copy would outgrow `kCopyBytes`.
 */
function applyToCopy(copy: FolderCopy, removes: readonly string[], dirs: readonly string[], files: ReadonlyArray<{ path: string; content?: Uint8Array }>): boolean {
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

let versionsMade = 0
function newVersion(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}-${(versionsMade++).toString(36)}`
}
/** Paths per request when the IndexedDB cache reads many files. */
const kReadRun = 256
export const kCacheTable = 'files'

export class IndexedDbBackend implements CacheBackend {
  readonly kind = 'indexeddb' as const
  /**
   * The last folder read whole in path order. It is used only after reading the store's version
   * and finding it unchanged: any change, from this page or another one on the same store, writes
   * a new version in its own transaction.
   */
  private copy: FolderCopy | undefined
  /**
   * The last listing answered (paths only, no bytes), kept on the same terms as the copy: used
   * while the version is its own, and taking this page's own changes as the copy does.
   */
  private listed: FolderCopy | undefined

  private constructor(
    private readonly db: IDBDatabase,
    private readonly keys: typeof IDBKeyRange,
  ) {}

  static async open(factory: IDBFactory = globalThis.indexedDB, keys: typeof IDBKeyRange = globalThis.IDBKeyRange): Promise<IndexedDbBackend> {
    const request = factory.open(kCacheDatabase, 1)
    request.onupgradeneeded = () => {
      const store = request.result.createObjectStore(kCacheTable, { keyPath: 'path' })
      store.createIndex('type', 'type')
      store.createIndex('lastModified', 'lastModified')
    }
    return new IndexedDbBackend(await idbRequest(request), keys)
  }

  private store(mode: IDBTransactionMode): { tx: IDBTransaction; files: IDBObjectStore } {
    const tx = this.db.transaction(kCacheTable, mode)
    return { tx, files: tx.objectStore(kCacheTable) }
  }

  /** The store's version now (undefined before its first change) and its count of changes. */
  private async stamp(files: IDBObjectStore = this.store('readonly').files): Promise<Stamp> {
    return stampOf((await idbRequest(files.get(kVersionKey))) as VersionRecord | undefined)
  }

  /**
   * The first of `held` (the copy by default) that is of `root` and is at the store's version
   * now, either as it was read or after taking in the changes made since; else undefined. The
   * version is read once for all of them.
   */
  private async currentCopy(root: string, held: ReadonlyArray<FolderCopy | undefined> = [this.copy]): Promise<FolderCopy | undefined> {
    const ofRoot = held.filter((copy): copy is FolderCopy => copy?.root === root)
    if (ofRoot.length === 0) return undefined
    try {
      const now = await this.stamp()
      const same = ofRoot.find((copy) => copy.version === now.version)
      if (same) return same
      for (const copy of ofRoot) if (await this.catchUp(copy, now)) return copy
      return undefined
    } catch {
      return undefined
    }
  }

  /**
   * Takes the changes made since `copy` was read into it, from the store's kept changes, when
   * they join without a gap from the copy's version to the store's and are small enough to apply
   * path by path; true when the copy is then at the store's version. The changes, the version and
   * the bytes of the files they wrote are read in transactions that each see one version of the
   * store; a copy that could not take them all is never used again.
   */
  private async catchUp(copy: FolderCopy, now: Stamp): Promise<boolean> {
    const from = copy.version
    const gap = now.seq - copy.seq
    if (gap <= 0 || gap > kChangesKept) return false
    const { files } = this.store('readonly')
    const [stamp, changes] = await Promise.all([
      this.stamp(files),
      idbRequest(files.getAll(this.keys.bound(changeKey(copy.seq + 1), `${kChangePrefix}\uffff`))) as Promise<ChangeRecord[]>,
    ])
    if (changes.length !== stamp.seq - copy.seq || changes.length === 0) return false
    let at = from
    let size = 0
    for (const change of changes) {
      if (change.before !== at || !Array.isArray(change.removes) || !Array.isArray(change.dirs) || !Array.isArray(change.files)) return false
      at = change.version
      size += change.dirs.length + change.files.length
    }
    if (at !== stamp.version || size > kCopyChange) return false
    const prefix = belowPrefix(copy.root)
    const written = new Map<string, Uint8Array>()
    const wanted = copy.pathsOnly ? [] : [...new Set(changes.flatMap((change) => change.files!))].filter((path) => path.startsWith(prefix))
    if (wanted.length > 0) {
      const { files: again } = this.store('readonly')
      const [check, records] = await Promise.all([
        this.stamp(again),
        Promise.all(wanted.map((path) => idbRequest(again.get(path)) as Promise<FileRecord | undefined>)),
      ])
      if (check.version !== stamp.version) return false
      for (const record of records) if (record?.type === 'file') written.set(record.path, new Uint8Array(record.content))
    }
    // Another catch-up or this page's own change got to the copy first.
    if (copy.version !== from) return copy.version === stamp.version
    let applied = true
    for (const change of changes) {
      const files = change.files!.map((path) => ({ path, content: copy.pathsOnly ? undefined : written.get(path) }))
      if (!applyToCopy(copy, change.removes!, change.dirs!, files)) applied = false
    }
    if (applied) {
      // Every file the changes left in the copy has its bytes.
      for (const path of wanted) {
        const entry = copy.entries[entryIndex(copy.entries, path)]
        if (entry?.path === path && entry.type === 'file' && !copy.files.has(path)) applied = false
      }
    }
    // Half taken in, the copy matches no version of the store.
    copy.version = applied ? stamp.version : Symbol('stale')
    copy.seq = stamp.seq
    return applied
  }

  async stat(path: string): Promise<CacheEntry | null> {
    if (path === '/') return { path, type: 'dir', size: 0, lastModified: 0 }
    const record = (await idbRequest(this.store('readonly').files.get(path))) as FileRecord | undefined
    return record ? toEntry(record) : null
  }

  async read(path: string): Promise<Uint8Array | null> {
    const record = (await idbRequest(this.store('readonly').files.get(path))) as FileRecord | undefined
    if (!record || record.type !== 'file') return null
    return new Uint8Array(record.content)
  }

  async write(path: string, bytes: Uint8Array): Promise<void> {
    await this.writeMany([{ path, bytes }])
  }

  async writeMany(files: Array<{ path: string; bytes: Uint8Array }>): Promise<void> {
    await this.commit({ files })
  }

  /**
   * Every change of the store goes through here: one transaction that also writes a new version.
   * When the version it replaced is the kept copy's, this transaction is the only change since the
   * copy was read, and the copy takes the same change and the new version.
   */
  async commit(batch: CacheBatch): Promise<void> {
    const { removes = [], dirs = [], files = [] } = batch
    if (removes.length + dirs.length + files.length === 0) return
    const { tx, files: store } = this.store('readwrite')
    const version = newVersion()
    const followed = dirs.length + files.length <= kCopyChange
    // The new version and this change's record go in once the version replaced is known, still
    // in this transaction.
    const replaced = new Promise<Stamp | null>((resolve) => {
      const current = store.get(kVersionKey)
      current.onerror = () => resolve(null)
      current.onsuccess = () => {
        const before = stampOf(current.result as VersionRecord | undefined)
        const seq = before.seq + 1
        store.put({ path: kVersionKey, version, seq })
        const change: ChangeRecord = { path: changeKey(seq), before: before.version, version }
        if (followed) Object.assign(change, { removes, dirs, files: files.map((file) => file.path) })
        store.put(change)
        if (seq > kChangesKept) store.delete(this.keys.bound(kChangePrefix, changeKey(seq - kChangesKept)))
        resolve(before)
      }
    })
    const written: Array<{ path: string; content: Uint8Array }> = []
    const now = Date.now()
    // Requests of one transaction run in the order they are made.
    for (const path of removes) {
      if (path !== '/') store.delete(path)
      store.delete(descendants(this.keys, path))
      // The kept listings of what goes (they are stale already; this only frees their room).
      const below = belowPrefix(path)
      store.delete(kListingPrefix + path)
      store.delete(this.keys.bound(kListingPrefix + below, `${kListingPrefix}${below}\uffff`, false, false))
    }
    for (const path of dirs) {
      if (path !== '/') store.put({ path, content: new Uint8Array(0), type: 'dir', size: 0, lastModified: now } satisfies FileRecord)
    }
    for (const file of files) {
      const content = new Uint8Array(file.bytes)
      store.put({ path: file.path, content, type: 'file', size: content.byteLength, lastModified: now } satisfies FileRecord)
      written.push({ path: file.path, content })
    }
    await idbDone(tx)
    const copy = this.copy
    const listed = this.listed
    if (!copy && !listed) return
    const before = await replaced
    if (!before) {
      this.copy = undefined
      this.listed = undefined
      return
    }
    const seq = before.seq + 1
    if (copy) {
      if (before.version !== copy.version || this.copy !== copy || !applyToCopy(copy, removes, dirs, written)) this.copy = undefined
      else Object.assign(copy, { version, seq })
    }
    if (listed) {
      const paths = written.map(({ path }) => ({ path }))
      if (before.version !== listed.version || this.listed !== listed || !applyToCopy(listed, removes, dirs, paths)) this.listed = undefined
      else Object.assign(listed, { version, seq })
    }
  }

  /**
   * Keys only: the paths below, and which of them are folders (from the "type" index); from the
   * copy of the folder while the store is unchanged since it was read.
   */
  async listing(path: string): Promise<CachePath[]> {
    const copy = await this.currentCopy(path, [this.copy, this.listed])
    if (copy) return copy.entries.map((entry) => ({ ...entry }))
    const kept = await this.keptListing(path).catch(() => null)
    if (kept) {
      this.remember(path, kept.stamp, kept.entries)
      return kept.entries
    }
    const { files } = this.store('readonly')
    const range = descendants(this.keys, path)
    const [stamp, paths, folders] = await Promise.all([
      this.stamp(files),
      idbRequest(files.getAllKeys(range)) as Promise<string[]>,
      idbRequest(files.index('type').getAllKeys(this.keys.only('dir'))) as Promise<string[]>,
    ])
    const isFolder = new Set(folders)
    const entries: CachePath[] = paths.map((at) => ({ path: at, type: isFolder.has(at) ? 'dir' : 'file' }))
    if (stamp.version !== undefined) {
      this.keepListing(path, stamp.version, entries)
      this.remember(path, stamp, entries)
    }
    return entries
  }

  /** Remembers `entries` (in key order), the listing of `path` at the store's version `stamp`. */
  private remember(path: string, stamp: Stamp, entries: readonly CachePath[]): void {
    this.listed = { root: path, ...stamp, pathsOnly: true, entries: entries.map((entry) => ({ ...entry })), files: new Map(), bytes: 0 }
  }

  /** The listing of `path` kept in the store when the store is still at its version, else null. */
  private async keptListing(path: string): Promise<{ stamp: Stamp; entries: CachePath[] } | null> {
    const { files } = this.store('readonly')
    const [stamp, kept] = await Promise.all([
      this.stamp(files),
      idbRequest(files.get(kListingPrefix + path)) as Promise<ListingRecord | undefined>,
    ])
    if (stamp.version === undefined || !kept || kept.version !== stamp.version || typeof kept.text !== 'string') return null
    return { stamp, entries: decodeListing(path, kept.text) }
  }

  /**
   * Keeps `entries`, the listing of `path` read at the store's version `version`, unless the
   * store changed since. It changes no file or folder, so it writes no new version; it runs in
   * the background and a failure only leaves the listing unkept.
   */
  private keepListing(path: string, version: unknown, entries: readonly CachePath[]): void {
    const text = encodeListing(path, entries)
    if (text === null) return
    try {
      const { tx, files } = this.store('readwrite')
      const current = files.get(kVersionKey)
      current.onsuccess = () => {
        if ((current.result as { version?: unknown } | undefined)?.version !== version) return
        files.put({ path: kListingPrefix + path, version, text } satisfies ListingRecord)
      }
      idbDone(tx).catch(() => undefined)
    } catch {
      // Not kept: the next listing reads the keys again.
    }
  }

  async mkdir(path: string): Promise<void> {
    if (path === '/') return
    await this.commit({ dirs: [path] })
  }

  async walk(path: string): Promise<CacheEntry[]> {
    const entries: CacheEntry[] = []
    const { files } = this.store('readonly')
    const cursor = files.openCursor(descendants(this.keys, path))
    await new Promise<void>((resolve, reject) => {
      cursor.onerror = () => reject(cursor.error ?? new Error('IndexedDB cursor failed'))
      cursor.onsuccess = () => {
        const at = cursor.result
        if (!at) return resolve()
        entries.push(toEntry(at.value as FileRecord))
        at.continue()
      }
    })
    return entries
  }

  /**
   * Paths are read in sorted runs, each with one request for the key range it spans (paths that
   * lie together, such as a folder's files, cost one request per run rather than one each). A run
   * reads at most twice its own number of records; what lies beyond that is read path by path.
   */
  async readMany(paths: readonly string[]): Promise<Array<Uint8Array | null>> {
    const sorted = [...new Set(paths)].sort()
    const found = new Map<string, Uint8Array>()
    const stragglers: string[] = []
    const { files } = this.store('readonly')
    const runs: Array<Promise<void>> = []
    for (let i = 0; i < sorted.length; i += kReadRun) {
      const run = sorted.slice(i, i + kReadRun)
      const first = run[0]!
      const last = run[run.length - 1]!
      const cap = run.length * 2 + 8
      runs.push(
        idbRequest(files.getAll(this.keys.bound(first, last), cap)).then((records) => {
          const wanted = new Set(run)
          for (const record of records as FileRecord[]) {
            if (record.type === 'file' && wanted.has(record.path)) found.set(record.path, new Uint8Array(record.content))
          }
          if (records.length < cap) return
          const reached = (records[records.length - 1] as FileRecord).path
          for (const at of run) if (at > reached) stragglers.push(at)
        }),
      )
    }
    await Promise.all(runs)
    if (stragglers.length > 0) {
      // Paths scattered over the store (a start's batch spans many folders): one request each,
      // all in one transaction.
      const { files: rest } = this.store('readonly')
      const records = await Promise.all(stragglers.map((at) => idbRequest(rest.get(at)) as Promise<FileRecord | undefined>))
      for (const record of records) if (record?.type === 'file') found.set(record.path, new Uint8Array(record.content))
    }
    return paths.map((at) => found.get(at) ?? null)
  }

  async remove(path: string): Promise<void> {
    await this.commit({ removes: [path] })
  }

  /**
   * From the copy of `root` while the store is unchanged; otherwise the whole folder is read in
   * runs of consecutive keys, one request per run and a few runs in flight, each run with the
   * store's version. The runs' key ranges join without a gap from the first key below `root` to
   * the last, so when every run was read at the version found first, they hold the whole folder
   * as it was then, and it is kept (up to `kCopyBytes` of files) for the next listings and reads.
   */
  async readInOrder(root: string, paths: readonly string[], visit: ReadVisitor): Promise<void> {
    const copy = await this.currentCopy(root)
    if (copy) {
      const run = kLongestRun
      for (let from = 0; from < paths.length; from += run) {
        if (!visit(from, paths.slice(from, from + run).map((at) => copy.files.get(at) ?? null))) return
      }
      return
    }
    const prefix = belowPrefix(root)
    for (let i = 0; i < paths.length; i++) {
      if (!paths[i]!.startsWith(prefix) || (i > 0 && paths[i - 1]! >= paths[i]!)) return readInRuns(this, paths, visit)
    }
    const stamp = await this.stamp().catch(() => undefined)
    const version = stamp?.version
    // Runs double from `kFirstRun` files up to `kLongestRun`, and hold about `kRunBytes` at most
    // at the mean size of the files read so far; until the first run is back it is the only one.
    let seenFiles = 0
    let seenBytes = 0
    let size = kFirstRun
    const issue = (from: number): Run => {
      const fit = seenBytes > 0 ? Math.floor(kRunBytes / (seenBytes / seenFiles)) : kLongestRun
      const to = Math.min(from + Math.max(1, Math.min(size, fit)), paths.length)
      size = Math.min(size * 2, kLongestRun)
      const lower = from === 0 ? prefix : paths[from]!
      const range = to === paths.length ? this.keys.bound(lower, `${prefix}\uffff`) : this.keys.bound(lower, paths[to]!, false, true)
      const { files } = this.store('readonly')
      const read = Promise.all([
        this.stamp(files).then((at) => at.version),
        idbRequest(files.getAll(range)) as Promise<FileRecord[]>,
      ]).catch(() => null)
      return { from, to, read }
    }
    const entries: CachePath[] = []
    const kept = new Map<string, Uint8Array>()
    let bytes = 0
    let keep = true
    const ahead: Run[] = []
    let queued = 0
    const fill = () => {
      while (queued < paths.length && ahead.length < (seenFiles > 0 ? kOrderedAhead : 1)) {
        const run = issue(queued)
        ahead.push(run)
        queued = run.to
      }
    }
    fill()
    while (ahead.length > 0) {
      const { from, to, read } = ahead.shift()!
      // A run that fails reads as no files, and the folder is not kept.
      const run = await read
      const found = new Map<string, Uint8Array>()
      if (!run || run[0] !== version) keep = false
      for (const record of run?.[1] ?? []) {
        if (record.type !== 'file') {
          if (keep) entries.push({ path: record.path, type: record.type })
          continue
        }
        found.set(record.path, record.content)
        seenFiles++
        seenBytes += record.content.byteLength
        if (!keep) continue
        entries.push({ path: record.path, type: record.type })
        kept.set(record.path, record.content)
        bytes += record.content.byteLength
        if (bytes > kCopyBytes) keep = false
      }
      if (!keep) {
        entries.length = 0
        kept.clear()
      }
      fill()
      if (!visit(from, paths.slice(from, to).map((at) => found.get(at) ?? null))) return
    }
    // A folder without files to read is not worth keeping.
    if (keep && stamp && paths.length > 0) this.copy = { root, ...stamp, entries, files: kept, bytes }
  }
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

  /** Moves a file, or a folder with its whole subtree. */
  async rename(from: string, to: string): Promise<void> {
    const source = normalizePath(from)
    const target = normalizePath(to)
    const entry = await this.backend.stat(source)
    if (!entry) throw notFound(source)
    if (entry.type === 'file') {
      await this.writeFile(target, await this.readFile(source))
    } else {
      await this.mkdir(target)
      const below = (await this.backend.walk(source)).sort((a, b) => a.path.length - b.path.length)
      for (const item of below) {
        const moved = target + item.path.slice(source.length)
        if (item.type === 'dir') await this.backend.mkdir(moved)
        else await this.backend.write(moved, (await this.backend.read(item.path)) ?? new Uint8Array(0))
      }
    }
    await this.backend.remove(source)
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

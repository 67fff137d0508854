// The IndexedDB store: a database "filesystem" with the table "files" (one record per file or
// folder, key `path`) and the table "meta" with the store's bookkeeping (changeLog.ts).

import { idbDone, idbRequest } from '../../storage/idb'
import { belowPrefix, readInRuns, type CacheBackend, type CacheBatch, type CacheEntry, type CacheEntryType, type CachePath, type ReadVisitor } from './backend'
import { changeKey, decodeListing, encodeListing, isBookkeepingKey, kChangePrefix, kChangesKept, kListingPrefix, kMetaTable, kVersionKey, newVersion, stampOf, type ChangeRecord, type ListingRecord, type Stamp, type VersionRecord } from './changeLog'
import { applyToCopy, entryIndex, kCopyBytes, kCopyChange, type FolderCopy } from './folderCopy'

interface FileRecord {
  path: string
  content: Uint8Array
  type: CacheEntryType
  size: number
  lastModified: number
}

function descendants(keys: typeof IDBKeyRange, path: string): IDBKeyRange {
  const prefix = belowPrefix(path)
  return keys.bound(prefix, `${prefix}\uffff`, false, false)
}

function toEntry(record: FileRecord): CacheEntry {
  return { path: record.path, type: record.type, size: record.size, lastModified: record.lastModified }
}

export const kCacheDatabase = 'filesystem'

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

/** Paths per request when the IndexedDB cache reads many files. */
const kReadRun = 256
export const kCacheTable = 'files'
/**
 * The database's schema version. 1: the table "files" alone, the bookkeeping records among the
 * files under keys starting with "#"; 2: the bookkeeping in "meta" (the upgrade moves it there).
 */
const kSchemaVersion = 2

/** Creates what `kSchemaVersion` holds in a database at `oldVersion`, keeping what it holds. */
function upgrade(db: IDBDatabase, tx: IDBTransaction, oldVersion: number, keys: typeof IDBKeyRange): void {
  if (oldVersion < 1) {
    const files = db.createObjectStore(kCacheTable, { keyPath: 'path' })
    files.createIndex('type', 'type')
    files.createIndex('lastModified', 'lastModified')
  }
  if (oldVersion < 2) {
    const meta = db.createObjectStore(kMetaTable, { keyPath: 'path' })
    if (oldVersion < 1) return
    // Every path starts with "/"; what sorts before it is bookkeeping, moved as it is.
    const cursor = tx.objectStore(kCacheTable).openCursor(keys.upperBound('/', true))
    cursor.onsuccess = () => {
      const at = cursor.result
      if (!at) return
      if (isBookkeepingKey(at.key)) {
        meta.put(at.value)
        at.delete()
      }
      at.continue()
    }
  }
}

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
    const request = factory.open(kCacheDatabase, kSchemaVersion)
    request.onupgradeneeded = (event) => upgrade(request.result, request.transaction!, event.oldVersion, keys)
    const db = await idbRequest(request)
    // A page with a newer schema waits until this one lets go of the database.
    db.onversionchange = () => db.close()
    return new IndexedDbBackend(db, keys)
  }

  /** A transaction over the files alone. */
  private store(mode: IDBTransactionMode): { tx: IDBTransaction; files: IDBObjectStore } {
    const tx = this.db.transaction(kCacheTable, mode)
    return { tx, files: tx.objectStore(kCacheTable) }
  }

  /** A transaction over the files and the bookkeeping. */
  private both(mode: IDBTransactionMode): { tx: IDBTransaction; files: IDBObjectStore; meta: IDBObjectStore } {
    const tx = this.db.transaction([kCacheTable, kMetaTable], mode)
    return { tx, files: tx.objectStore(kCacheTable), meta: tx.objectStore(kMetaTable) }
  }

  /** A transaction over the bookkeeping alone. */
  private bookkeeping(mode: IDBTransactionMode): { tx: IDBTransaction; meta: IDBObjectStore } {
    const tx = this.db.transaction(kMetaTable, mode)
    return { tx, meta: tx.objectStore(kMetaTable) }
  }

  /** The store's version now (undefined before its first change) and its count of changes. */
  private async stamp(meta: IDBObjectStore = this.bookkeeping('readonly').meta): Promise<Stamp> {
    return stampOf((await idbRequest(meta.get(kVersionKey))) as VersionRecord | undefined)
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
    const { meta } = this.bookkeeping('readonly')
    const [stamp, changes] = await Promise.all([
      this.stamp(meta),
      idbRequest(meta.getAll(this.keys.bound(changeKey(copy.seq + 1), `${kChangePrefix}\uffff`))) as Promise<ChangeRecord[]>,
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
      const { files: again, meta } = this.both('readonly')
      const [check, records] = await Promise.all([
        this.stamp(meta),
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
    const { tx, files: store, meta } = this.both('readwrite')
    const version = newVersion()
    const followed = dirs.length + files.length <= kCopyChange
    // The new version and this change's record go in once the version replaced is known, still
    // in this transaction.
    const replaced = new Promise<Stamp | null>((resolve) => {
      const current = meta.get(kVersionKey)
      current.onerror = () => resolve(null)
      current.onsuccess = () => {
        const before = stampOf(current.result as VersionRecord | undefined)
        const seq = before.seq + 1
        meta.put({ path: kVersionKey, version, seq })
        const change: ChangeRecord = { path: changeKey(seq), before: before.version, version }
        if (followed) Object.assign(change, { removes, dirs, files: files.map((file) => file.path) })
        meta.put(change)
        if (seq > kChangesKept) meta.delete(this.keys.bound(kChangePrefix, changeKey(seq - kChangesKept)))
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
      meta.delete(kListingPrefix + path)
      meta.delete(this.keys.bound(kListingPrefix + below, `${kListingPrefix}${below}\uffff`, false, false))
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
    const { files, meta } = this.both('readonly')
    const range = descendants(this.keys, path)
    const [stamp, paths, folders] = await Promise.all([
      this.stamp(meta),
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
    const { meta } = this.bookkeeping('readonly')
    const [stamp, kept] = await Promise.all([
      this.stamp(meta),
      idbRequest(meta.get(kListingPrefix + path)) as Promise<ListingRecord | undefined>,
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
      const { tx, meta } = this.bookkeeping('readwrite')
      const current = meta.get(kVersionKey)
      current.onsuccess = () => {
        if ((current.result as { version?: unknown } | undefined)?.version !== version) return
        meta.put({ path: kListingPrefix + path, version, text } satisfies ListingRecord)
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
      const { files, meta } = this.both('readonly')
      const read = Promise.all([
        this.stamp(meta).then((at) => at.version),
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


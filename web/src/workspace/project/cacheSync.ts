// Bringing an ordinary project's cache and folder together at the start of a runtime: unsynced
// edits go into the folder first (or beside a newer copy), then the cache is brought to the
// folder by comparison (only changed files are written, removals wait for a whole read); an
// uninitialised folder is filled from the cache instead. The cache's completeness mark and the
// edits the folder did not take guard against losing anything when a start fails part-way.

import type { DirectoryEntry, MountTree } from '../../runtime/projectRuntime'
import { bytesToWrite } from '../../runtime/encoding'
import { translate } from '../../i18n'
import type { CacheEntryType, CacheTreeNode, ProjectFileCache } from '../fileCache'
import { cachePath, isExcluded, kWorkdir, parentPath, runtimePath } from '../paths'
import { kNoCachedCopy, kSyncConflict, kUnsyncedKept } from '../texts'
import { conflictName, fingerprint } from '../unsynced'
import type { SessionReader } from '../../runtime/sessionReaders'
import type { WorkspaceRuntime } from './runtimeLink'
import { report, type ProjectState } from './state'
import { depth } from './tree'

/** Folder requests in flight at once per connection; the bridge queues at most 32 of each. */
const kReadConcurrency = 24
/**
 * Connections beside the runtime's own that read a folder's files: the bridge answers each
 * connection one request at a time, and holds 32 connections at most for everything.
 */
const kExtraReaders = 3
const kListConcurrency = 8
/** Files compared and written per cache transaction. */
const kCacheBatch = 512
const kConflictAttempts = 1000
/** Files of the host that belong to the runtime, not to the project. */
export const kHostMarkers = new Set(['.quorvane-initialized', '.desktop-runtime-approved'])
/** Cache folder holding the marks of complete project caches, one file per project. */
const kCompleteMarks = '/.qvx-cache-complete'

function sameBytes(a: Uint8Array | null, b: Uint8Array): boolean {
  if (!a || a.byteLength !== b.byteLength) return false
  for (let i = 0; i < a.byteLength; i++) if (a[i] !== b[i]) return false
  return true
}

/** Runs `work` over `items` with at most `limit` at a time; fails with the first failure. */
async function inParallel<T>(items: readonly T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0
  const worker = async (): Promise<void> => {
    while (next < items.length) await work(items[next++]!)
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
}

export class CacheSync {
  constructor(private readonly project: ProjectState) {}

  private async rebuildTree(): Promise<void> {
    const cache = this.project.fileSystem
    if (!cache) return
    await this.project.tree.rebuild(cache, this.project.root)
  }

  /**
   * The mark of a cache that holds the whole project: written at the end of a successful fill and
   * removed before a fill empties the cache. It lives in the cache itself (outside every project's
   * folder), so a cache the browser dropped never carries a stale mark.
   */
  private get completeMark(): string {
    return `${kCompleteMarks}/${encodeURIComponent(this.project.projectName)}`
  }

  private async cacheComplete(cache: ProjectFileCache): Promise<boolean> {
    return (await cache.stat(this.completeMark).catch(() => null))?.type === 'file'
  }

  async synchronise(runtime: WorkspaceRuntime): Promise<void> {
    const cache = this.project.fileSystem
    if (!cache) throw new Error(translate(kNoCachedCopy))
    if (runtime.initialized) {
      const kept = await this.pushUnsynced(runtime, cache)
      try {
        // The cache is brought to the folder's state in place: a start that fails part-way leaves
        // every file either as it was or as the folder has it, and the edits the folder did not
        // take stay as they are. Nothing leaves the cache before the whole folder was read.
        await cache.remove(this.completeMark)
        await this.refreshFromFolder(runtime, cache, new Set(kept.keys()))
        await runtime.markInitialized()
        await cache.writeFile(this.completeMark, new Uint8Array(0))
      } finally {
        await this.rebuildTree().catch((error: unknown) => report('reading the project cache failed', error))
      }
    } else {
      const mounted: Array<{ path: string; bytes: Uint8Array }> = []
      const tree = await this.mountTree(cache, mounted)
      if (Object.keys(tree).length > 0) await runtime.mount(tree, { mountPoint: kWorkdir })
      // The watch reports these writes back: the cache holds their bytes already.
      for (const { path, bytes } of mounted) this.project.cachedCopies.record(path, bytes)
      await runtime.markInitialized()
      this.project.unsynced.clear()
      // The folder now holds what the cache holds: the cache is the whole project.
      await cache.writeFile(this.completeMark, new Uint8Array(0))
      await this.rebuildTree()
    }
  }

  /**
   * Writes the cache's unsynced edits into the folder. An edit goes in when the folder's copy is
   * still the one the edit began from; otherwise the folder's copy stays and the edit is written
   * beside it as a conflict copy. Answers the edits that could not be written: they stay listed
   * and are put back into the cache after the folder's files replaced it.
   */
  private async pushUnsynced(runtime: WorkspaceRuntime, cache: ProjectFileCache): Promise<Map<string, Uint8Array>> {
    const kept = new Map<string, Uint8Array>()
    const complete = await this.cacheComplete(cache)
    for (const { path, base } of this.project.unsynced.list()) {
      const local = await cache.stat(cachePath(this.project.projectName, path)).catch(() => null)
      if (!local && !complete) {
        // A cache that an earlier start left half-filled says nothing about what the user
        // removed: the folder's copy stays and comes back into the cache.
        this.project.unsynced.done(path)
        continue
      }
      if (local?.type === 'dir') {
        try {
          await runtime.fs.mkdir(runtimePath(path))
          this.project.unsynced.done(path)
        } catch (error) {
          report('creating an unsynced folder failed', error)
        }
        continue
      }
      const bytes = local ? await cache.readFile(cachePath(this.project.projectName, path)).catch(() => null) : null
      let current: Uint8Array | null = null
      let folderIsDir = false
      try {
        current = bytesToWrite((await runtime.fs.readFile(runtimePath(path))) as Uint8Array)
      } catch {
        folderIsDir = await runtime.fs.readdir(runtimePath(path), { withFileTypes: true }).then(() => true, () => false)
      }
      const folderPrint = folderIsDir ? 'dir' : fingerprint(current)
      try {
        if (bytes && folderPrint === fingerprint(bytes)) {
          // The folder already has this version.
        } else if (folderPrint === base) {
          if (bytes) {
            const parent = parentPath(path)
            if (parent !== '/') await runtime.fs.mkdir(runtimePath(parent))
            await runtime.fs.writeFile(runtimePath(path), bytes)
          } else if (current) {
            await runtime.fs.rm(runtimePath(path))
          }
        } else if (bytes) {
          const copy = await this.freeConflictPath(runtime, path)
          await runtime.fs.writeFile(runtimePath(copy), bytes)
          this.project.events.emit('notice', 'conflict', translate(kSyncConflict, { path: copy }), copy)
        }
        // A removal whose file changed on the folder since leaves the newer file in place.
        this.project.unsynced.done(path)
      } catch (error) {
        report('writing an unsynced edit failed', error)
        if (bytes) kept.set(path, bytes)
      }
    }
    if (kept.size > 0) this.project.events.emit('notice', 'kept', translate(kUnsyncedKept, { count: kept.size }))
    return kept
  }

  private async freeConflictPath(runtime: WorkspaceRuntime, path: string): Promise<string> {
    for (let attempt = 1; attempt <= kConflictAttempts; attempt++) {
      const candidate = conflictName(path, attempt)
      const taken = await runtime.fs.readFile(runtimePath(candidate)).then(() => true, () => false)
      if (!taken) return candidate
    }
    throw new Error(`no free name for a copy of ${path}`)
  }

  /** The folders and files of the folder that the cache keeps, found with several listings in flight. */
  private async listFolder(runtime: WorkspaceRuntime): Promise<{ dirs: string[]; files: string[] }> {
    const dirs: string[] = []
    const files: string[] = []
    let level = ['/']
    while (level.length > 0) {
      const next: string[] = []
      await inParallel(level, kListConcurrency, async (folder) => {
        const entries = (await runtime.fs.readdir(runtimePath(folder), { withFileTypes: true })) as DirectoryEntry[]
        for (const entry of entries) {
          const path = folder === '/' ? `/${entry.name}` : `${folder}/${entry.name}`
          if (isExcluded(path, this.project.excludes) || entry.isSymbolicLink()) continue
          if (folder === '/' && kHostMarkers.has(entry.name)) continue
          if (entry.isDirectory()) next.push(path)
          else if (entry.isFile()) files.push(path)
        }
      })
      dirs.push(...next)
      level = next
    }
    return { dirs, files }
  }

  /**
   * Brings the cache to the folder's content by comparison: folders the cache lacks are made,
   * files are read from the folder (several requests in flight) and written only when their
   * bytes differ from the cached copy, in large batches; once the whole folder has been read,
   * what the folder no longer has leaves the cache. `keep` are unsynced edits whose cache copy
   * (and folders) stay whatever the folder holds.
   */
  private async refreshFromFolder(runtime: WorkspaceRuntime, cache: ProjectFileCache, keep: ReadonlySet<string>): Promise<void> {
    const project = this.project
    const cached = new Map<string, CacheEntryType>()
    for (const entry of await cache.listing(project.root)) cached.set(entry.path.slice(project.root.length), entry.type)
    // Readers beside the runtime's own connection pay off when most files are only compared:
    // filling an empty cache is bound by its writes, which replies on more connections slow.
    const comparing = [...cached.values()].includes('file')
    const readers = (comparing ? runtime.openReaders?.(kExtraReaders) : undefined) ?? []
    try {
      const folder = await this.listFolder(runtime)
      await this.copyFolder(runtime, cache, folder, cached, keep, readers)
    } finally {
      // Also the readers that open only after the copy: they are not waited for.
      for (const opening of readers) void opening.then((reader) => reader?.close(), () => undefined)
    }
  }

  private async copyFolder(
    runtime: WorkspaceRuntime,
    cache: ProjectFileCache,
    folder: { dirs: string[]; files: string[] },
    cached: Map<string, CacheEntryType>,
    keep: ReadonlySet<string>,
    readers: ReadonlyArray<Promise<SessionReader | null>>,
  ): Promise<void> {
    const project = this.project
    // In key order, so that each batch's cached copies lie in a few runs of the store.
    const files = folder.files.filter((path) => !keep.has(path)).sort()

    // Folders first (parents before children); a cached entry of the other kind goes.
    const dirs = [...folder.dirs].sort((a, b) => depth(a) - depth(b))
    const replaced = [
      ...dirs.filter((path) => cached.get(path) === 'file'),
      ...files.filter((path) => cached.get(path) === 'dir'),
    ]
    for (const path of replaced) cached.delete(path)
    await cache.commit({
      removes: replaced.map((path) => project.cached(path)),
      dirs: dirs.filter((path) => cached.get(path) !== 'dir').map((path) => project.cached(path)),
    })

    let next = 0
    let batch: Array<{ path: string; bytes: Uint8Array }> = []
    let flushing: Promise<void> = Promise.resolve()
    const flush = (taken: Array<{ path: string; bytes: Uint8Array }>) => {
      flushing = flushing.then(() => this.storeChanged(cache, taken, cached))
      return flushing
    }
    const readOwn = async (path: string) => bytesToWrite((await runtime.fs.readFile(runtimePath(path))) as Uint8Array)
    const worker = async (reader: SessionReader | null): Promise<void> => {
      while (next < files.length) {
        const path = files[next++]!
        // A reader's failure is not the file's: the runtime's own connection reads it again and
        // gives the file's own answer.
        const bytes = reader?.usable ? await reader.read(runtimePath(path)).catch(() => readOwn(path)) : await readOwn(path)
        // `batch` is read only now: a flush may have taken the one of before the read.
        batch.push({ path, bytes })
        if (batch.length >= kCacheBatch) {
          const full = batch
          batch = []
          await flush(full)
        }
      }
    }
    // The runtime's own connection starts at once; each reader joins once it is open, while
    // files are left (a reader that is slow to open holds nothing up).
    const workers: Array<Promise<void>> = []
    const start = (reader: SessionReader | null) => {
      for (let i = 0; i < kReadConcurrency && next < files.length; i++) {
        const running = worker(reader)
        // Handled here too, so that a failure is not reported before the wait below reaches it.
        running.catch(() => undefined)
        workers.push(running)
      }
    }
    start(null)
    for (const opening of readers) void opening.then((reader) => reader && start(reader), () => undefined)
    // Every worker started, including those a reader started meanwhile.
    for (let waited = 0; waited < workers.length; ) {
      const upTo = workers.length
      await Promise.all(workers.slice(waited, upTo))
      waited = upTo
    }
    await flush(batch)

    // The whole folder has been read: what it lacks leaves the cache, except the kept edits
    // and the folders they lie in.
    const present = new Set<string>([...folder.dirs, ...folder.files])
    for (const path of keep) {
      for (let at = path; at !== '/'; at = parentPath(at)) present.add(at)
    }
    const gone = [...cached.keys()].filter((path) => !present.has(path))
    const goneSet = new Set(gone)
    // A folder's removal takes everything below it along.
    const removes = gone.filter((path) => {
      for (let at = parentPath(path); at !== '/'; at = parentPath(at)) if (goneSet.has(at)) return false
      return true
    })
    await cache.commit({ removes: removes.map((path) => project.cached(path)) })
  }

  /** Writes the files of `taken` whose bytes differ from the cache's copy, in one batch. */
  private async storeChanged(cache: ProjectFileCache, taken: Array<{ path: string; bytes: Uint8Array }>, cached: ReadonlyMap<string, CacheEntryType>): Promise<void> {
    if (taken.length === 0) return
    const project = this.project
    const known = taken.filter((file) => cached.get(file.path) === 'file')
    const before = new Map<string, Uint8Array | null>()
    const copies = await cache.readMany(known.map((file) => project.cached(file.path)))
    known.forEach((file, index) => before.set(file.path, copies[index] ?? null))
    const changed = taken.filter((file) => !sameBytes(before.get(file.path) ?? null, file.bytes))
    await cache.commit({ files: changed.map((file) => ({ path: project.cached(file.path), bytes: file.bytes })) })
  }

  /** The cache's files as a mount tree; each file's path and bytes are added to `files`. */
  private async mountTree(cache: ProjectFileCache, files: Array<{ path: string; bytes: Uint8Array }>): Promise<MountTree> {
    const build = async (nodes: CacheTreeNode[]): Promise<MountTree> => {
      const tree: MountTree = {}
      for (const node of nodes) {
        if (node.type === 'folder') {
          tree[node.name] = { directory: await build(node.children ?? []) }
        } else {
          const contents = await cache.readFile(cachePath(this.project.projectName, node.path)).catch(() => new Uint8Array(0))
          tree[node.name] = { file: { contents } }
          files.push({ path: node.path, bytes: contents })
        }
      }
      return tree
    }
    return build(await cache.tree(this.project.root))
  }

}

// Bringing an ordinary project's cache and folder together at the start of a runtime: unsynced
// edits go into the folder first (or beside a newer copy), then the folder replaces the cache; an
// uninitialised folder is filled from the cache instead. The cache's completeness mark and the
// edits the folder did not take guard against losing anything when a start fails part-way.

import type { DirectoryEntry, MountTree } from '../../runtime/projectRuntime'
import { bytesToWrite } from '../../runtime/encoding'
import { translate } from '../../i18n'
import type { CacheTreeNode, ProjectFileCache } from '../fileCache'
import { cachePath, isExcluded, kWorkdir, parentPath, runtimePath } from '../paths'
import { kNoCachedCopy, kSyncConflict, kUnsyncedKept } from '../texts'
import { conflictName, fingerprint } from '../unsynced'
import type { WorkspaceRuntime } from './runtimeLink'
import { report, type ProjectState } from './state'

const kReadConcurrency = 8
const kCacheBatch = 256
const kConflictAttempts = 1000
/** Files of the host that belong to the runtime, not to the project. */
export const kHostMarkers = new Set(['.quorvane-initialized', '.desktop-runtime-approved'])
/** Cache folder holding the marks of complete project caches, one file per project. */
const kCompleteMarks = '/.qvx-cache-complete'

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
      // Edits the folder did not take go back into the cache whatever happens below: a start that
      // fails part-way must not leave the cache without them.
      const restore = async () => {
        for (const [path, bytes] of kept) {
          await cache.writeFile(cachePath(this.project.projectName, path), bytes).catch((error: unknown) => report('restoring an unsynced edit failed', error))
        }
      }
      try {
        await cache.remove(this.completeMark)
        await cache.remove(this.project.root)
        await cache.mkdir(this.project.root)
        await restore()
        await this.copyFolder(runtime, cache, new Set(kept.keys()))
        await runtime.markInitialized()
        await cache.writeFile(this.completeMark, new Uint8Array(0))
      } catch (error) {
        await restore()
        throw error
      } finally {
        await this.rebuildTree().catch((error: unknown) => report('reading the project cache failed', error))
      }
    } else {
      const tree = await this.mountTree(cache)
      if (Object.keys(tree).length > 0) await runtime.mount(tree, { mountPoint: kWorkdir })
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

  /** Copies the folder into the emptied cache; `keep` are unsynced edits whose cache copy stays. */
  private async copyFolder(runtime: WorkspaceRuntime, cache: ProjectFileCache, keep: ReadonlySet<string>): Promise<void> {
    const files: string[] = []
    const folders = ['/']
    for (let i = 0; i < folders.length; i++) {
      const folder = folders[i]!
      const entries = (await runtime.fs.readdir(runtimePath(folder), { withFileTypes: true })) as DirectoryEntry[]
      for (const entry of entries) {
        const path = folder === '/' ? `/${entry.name}` : `${folder}/${entry.name}`
        if (isExcluded(path, this.project.excludes) || entry.isSymbolicLink()) continue
        if (folder === '/' && kHostMarkers.has(entry.name)) continue
        if (entry.isDirectory()) {
          folders.push(path)
          await cache.mkdir(cachePath(this.project.projectName, path))
        } else if (entry.isFile() && !keep.has(path)) {
          files.push(path)
        }
      }
    }
    let next = 0
    let batch: Array<{ path: string; bytes: Uint8Array }> = []
    let flushing: Promise<void> = Promise.resolve()
    const worker = async (): Promise<void> => {
      while (next < files.length) {
        const path = files[next++]!
        const bytes = bytesToWrite((await runtime.fs.readFile(runtimePath(path))) as Uint8Array)
        batch.push({ path: cachePath(this.project.projectName, path), bytes })
        if (batch.length >= kCacheBatch) {
          const full = batch
          batch = []
          flushing = flushing.then(() => cache.writeMany(full))
          await flushing
        }
      }
    }
    await Promise.all(Array.from({ length: Math.min(kReadConcurrency, files.length) }, worker))
    await flushing
    await cache.writeMany(batch)
  }

  private async mountTree(cache: ProjectFileCache): Promise<MountTree> {
    const build = async (nodes: CacheTreeNode[]): Promise<MountTree> => {
      const tree: MountTree = {}
      for (const node of nodes) {
        if (node.type === 'folder') {
          tree[node.name] = { directory: await build(node.children ?? []) }
        } else {
          const contents = await cache.readFile(cachePath(this.project.projectName, node.path)).catch(() => new Uint8Array(0))
          tree[node.name] = { file: { contents } }
        }
      }
      return tree
    }
    return build(await cache.tree(this.project.root))
  }

}

// The folder watch of a linked runtime: events are collected for a short while, repeats
// dropped, and applied in order to the cache and the tree (or, for an agent directory, the
// affected folders listed again). An unsynced edit is never overwritten by an event, bytes the
// cache already holds (the echo of the page's own save) are not written into it again, and the
// late echo of an earlier save does not replace a later one.

import type { FileEvent } from '../../runtime/projectRuntime'
import { bytesToWrite } from '../../runtime/encoding'
import { cachePath, isExcluded, parentPath, relativePath, runtimePath } from '../paths'
import type { AgentListings } from './agentListings'
import type { WorkspaceRuntime } from './runtimeLink'
import { report, type ProjectState } from './state'

export const kWatchBatchMs = 100

/** Of several events with the same path and type only the last is kept, in the order of last occurrence. */
export function dedupeEvents(batches: FileEvent[][]): FileEvent[] {
  const last = new Map<string, FileEvent>()
  for (const event of batches.flat()) {
    const key = `${event.type}\u0000${event.path}`
    last.delete(key)
    last.set(key, event)
  }
  return [...last.values()]
}

export class WatchBatches {
  unwatch: (() => void) | null = null
  private pendingBatches: FileEvent[][] = []
  private batchTimer: ReturnType<typeof setTimeout> | null = null
  private applying: Promise<void> = Promise.resolve()
  /** Events are collected but not applied until `release` (the start's sync still runs). */
  private held = false

  constructor(
    private readonly project: ProjectState,
    private readonly listings: AgentListings,
    private readonly runtime: () => WorkspaceRuntime | null,
    private readonly batchMs: number,
  ) {}

  /**
   * Starts watching the folder of `runtime`, before the start reads or fills it: what changes
   * from then on is reported, also while the start runs. The events are held until `release`,
   * so they are applied over what the start wrote into the cache, in the order they came.
   */
  async start(runtime: WorkspaceRuntime): Promise<void> {
    // The start rewrites the cache: its copies are known afresh; events of an earlier watch
    // are superseded by the folder's state that the start reads.
    this.project.cachedCopies.clear()
    this.drop()
    this.held = true
    const stop = await runtime.internal.watchPaths(
      { includeContent: !this.project.readOnly, desktopExcludes: this.project.excludes },
      (events) => this.collect(events),
    )
    if (this.project.destroyed || this.runtime() !== runtime) {
      stop()
      return
    }
    this.unwatch?.()
    this.unwatch = stop
  }

  /** The start is done: the events held so far and every later one are applied. */
  release(): void {
    this.held = false
    if (this.pendingBatches.length > 0) this.schedule()
  }

  stop(): void {
    this.unwatch?.()
    this.unwatch = null
  }

  /** Drops the events not applied yet (the container goes). */
  drop(): void {
    if (this.batchTimer) clearTimeout(this.batchTimer)
    this.batchTimer = null
    this.pendingBatches = []
  }

  private collect(events: FileEvent[]): void {
    this.pendingBatches.push(events)
    if (!this.held) this.schedule()
  }

  private schedule(): void {
    if (this.batchTimer) return
    this.batchTimer = setTimeout(() => {
      this.batchTimer = null
      const batches = this.pendingBatches
      this.pendingBatches = []
      this.applying = this.applying.then(() => this.applyBatches(batches)).catch((error: unknown) => report('applying file changes failed', error))
    }, this.batchMs)
  }

  /** Resolves when every collected batch has been applied. */
  async settled(): Promise<void> {
    let seen: Promise<void> | undefined
    while (seen !== this.applying) {
      seen = this.applying
      await seen
    }
  }

  private async applyBatches(batches: FileEvent[][]): Promise<void> {
    const project = this.project
    if (project.destroyed) return
    if (project.readOnly) return this.applyAgentBatches(batches)
    const cache = project.fileSystem
    const tree = project.tree
    const events = project.events
    const copies = project.cachedCopies
    let changed = false
    /**
     * Puts the event's bytes into the cache unless it holds them already or they are those of an
     * earlier save of this page (read from the folder before the later save reached it).
     */
    const cacheFile = async (rel: string, at: string, bytes: Uint8Array): Promise<void> => {
      if (!cache || copies.alreadyCached(rel, bytes)) return
      copies.forget(rel)
      try {
        await cache.writeFile(at, bytes)
        // A local edit that began meanwhile writes (and records) its own copy.
        if (!project.unsynced.has(rel)) copies.record(rel, bytes)
      } catch (error) {
        report('caching a file failed', error)
      }
    }
    /**
     * The bytes of a file event. An event without them (the file was larger than what one
     * report carries, or no regular file when the host read it) is read from the folder;
     * null when that fails too.
     */
    const contentOf = async (event: FileEvent, rel: string): Promise<Uint8Array | null> => {
      if (event.buffer) return event.buffer
      const runtime = this.runtime()
      if (!runtime) return null
      try {
        return bytesToWrite((await runtime.fs.readFile(runtimePath(rel))) as Uint8Array)
      } catch (error) {
        report('reading a changed file failed', error)
        return null
      }
    }
    /** Brings the cache's copy of a changed file up to date, or drops it when the bytes are not to be had. */
    const updateFile = async (event: FileEvent, rel: string, at: string): Promise<void> => {
      const bytes = await contentOf(event, rel)
      if (bytes) return cacheFile(rel, at, bytes)
      // A stale copy would be shown as the file: without it the file is read from the folder.
      copies.forget(rel)
      if (cache && (await cache.exists(at))) await cache.remove(at).catch((error: unknown) => report('uncaching a path failed', error))
    }
    for (const event of dedupeEvents(batches)) {
      const rel = relativePath(event.path)
      if (rel === '/' || isExcluded(rel, project.excludes)) continue
      const at = cachePath(project.projectName, rel)
      // An unsynced edit stays in the cache; the next start compares it with the folder.
      const keepLocal = project.unsynced.has(rel)
      try {
        switch (event.type) {
          case 'add_dir':
            changed = tree.addNode(rel, 'folder') || changed
            // A folder is reported whenever an entry in it comes or goes; the cache's copies of
            // the files below stay what they are.
            if (!keepLocal) copies.forgetPath(rel)
            if (cache) await cache.mkdir(at).catch((error: unknown) => report('caching a folder failed', error))
            break
          case 'add_file':
            changed = tree.addNode(rel, 'file') || changed
            if (!keepLocal) await updateFile(event, rel, at)
            events.emit('file-change', 'add', rel)
            break
          case 'change':
            if (!keepLocal) await updateFile(event, rel, at)
            events.emit('file-change', 'change', rel)
            break
          case 'remove_file':
          case 'remove_dir':
            changed = tree.removeNode(rel) || changed
            if (!keepLocal) copies.forget(rel)
            if (cache && !keepLocal && (await cache.exists(at))) await cache.remove(at).catch((error: unknown) => report('uncaching a path failed', error))
            events.emit('file-change', 'remove', rel)
            break
        }
      } catch (error) {
        report('applying a file change failed', error)
      }
    }
    if (changed) tree.publish()
  }

  private async applyAgentBatches(batches: FileEvent[][]): Promise<void> {
    const listed = this.listings.loaded
    const events = this.project.events
    const relist = new Set<string>()
    for (const event of batches.flat()) {
      const rel = relativePath(event.path)
      const parent = rel === '/' ? '' : parentPath(rel) === '/' ? '' : parentPath(rel)
      if (event.type !== 'change' && listed.has(parent)) relist.add(parent)
      if (event.type === 'remove_dir') {
        for (const dir of [...listed]) {
          if (dir === rel || dir.startsWith(`${rel}/`)) {
            listed.delete(dir)
            relist.delete(dir)
          }
        }
      }
      if (event.type === 'change' || event.type === 'add_file') events.emit('file-change', 'change', rel)
      if (event.type === 'remove_file' || event.type === 'remove_dir') events.emit('file-change', 'remove', rel)
    }
    for (const dir of relist) {
      await this.listings.load(dir, true).catch((error: unknown) => {
        report('listing a folder failed', error)
        this.project.tree.mergeListing(dir, [])
      })
    }
  }
}

// The folder watch of a linked runtime: events are collected for a short while, repeats
// dropped, and applied in order to the cache and the tree (or, for an agent directory, the
// affected folders listed again). An unsynced edit is never overwritten by an event, bytes the
// cache already holds (the echo of the page's own save) are not written into it again, and the
// late echo of an earlier save does not replace a later one.

import type { FileEvent } from '../../runtime/projectRuntime'
import { cachePath, isExcluded, parentPath, relativePath } from '../paths'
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

  constructor(
    private readonly project: ProjectState,
    private readonly listings: AgentListings,
    private readonly runtime: () => WorkspaceRuntime | null,
    private readonly batchMs: number,
  ) {}

  async start(runtime: WorkspaceRuntime): Promise<void> {
    // The start that precedes a watch may have rewritten the cache: its copies are known afresh.
    this.project.cachedCopies.clear()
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
            if (!keepLocal) copies.forget(rel)
            if (cache) await cache.mkdir(at).catch((error: unknown) => report('caching a folder failed', error))
            break
          case 'add_file':
            changed = tree.addNode(rel, 'file') || changed
            if (!keepLocal) await cacheFile(rel, at, event.buffer ?? new Uint8Array(0))
            events.emit('file-change', 'add', rel)
            break
          case 'change':
            if (!keepLocal) await cacheFile(rel, at, event.buffer ?? new Uint8Array(0))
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

// What the parts of a project container share: its names, the event emitter, the tree, the
// cache once open, the list of unsynced edits and the fingerprints of the copies it cached.

import { Emitter } from '../../runtime/emitter'
import type { ProjectFileCache } from '../fileCache'
import { cachePath, kExcludes } from '../paths'
import { UnsyncedEdits, type KeyValueStore } from '../unsynced'
import { CachedCopies } from './cachedCopies'
import type { ContainerEvents } from './events'
import { FileTreeModel } from './tree'

export class ProjectState {
  readonly events = new Emitter<ContainerEvents>('workspace')
  readonly excludes = kExcludes
  readonly tree: FileTreeModel
  readonly unsynced: UnsyncedEdits
  /**
   * Fingerprints of the files this container last put into the cache. Whatever else writes a
   * project path into the cache forgets it there (or clears the whole table).
   */
  readonly cachedCopies = new CachedCopies()
  /** Agent working directories are read-only and listed folder by folder. */
  readonly readOnly: boolean
  fileSystem: ProjectFileCache | null = null
  destroyed = false

  constructor(
    readonly projectName: string,
    readonly projectTitle: string,
    readonly agentSession: string | undefined,
    store?: KeyValueStore,
  ) {
    this.readOnly = Boolean(agentSession)
    this.tree = new FileTreeModel(this.excludes, this.events)
    this.unsynced = new UnsyncedEdits(projectName, store)
  }

  /** The project's folder in the cache. */
  get root(): string {
    return cachePath(this.projectName, '/')
  }

  /** Where `rel` (a path of the project) lives in the cache. */
  cached(rel: string): string {
    return cachePath(this.projectName, rel)
  }
}

export function report(what: string, error: unknown): void {
  console.error(what, error)
}

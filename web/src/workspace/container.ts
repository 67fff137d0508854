// One project's workspace: the file cache, the file tree and the runtime connection, put
// together from the parts under project/ (runtime link, cache sync, watcher batches, agent
// listings, file operations, tree model). Ordinary projects keep a copy of their files in the
// browser cache and synchronise it with the folder at every start; agent working directories
// are read-only and listed folder by folder. Components reach a panel's container through
// `useContainer` (useContainer.ts).

import type { RuntimeProcess, SpawnOptions } from '../runtime/projectRuntime'
import type { EncodingOption } from '../runtime/encoding'
import type { EventListener } from '../runtime/emitter'
import { isMobileDevice } from '../bridge/device'
import { sharedFileCache, type ProjectFileCache } from './fileCache'
import { isAbsoluteHostPath } from './paths'
import type { KeyValueStore, UnsyncedEdits } from './unsynced'
import { searchFiles, searchText, type FileSearchOptions, type TextSearchMatch, type TextSearchOptions } from './search'
import { AgentListings } from './project/agentListings'
import { CacheSync } from './project/cacheSync'
import type { ContainerEvent, ContainerEvents, RuntimeState } from './project/events'
import { FileOperations } from './project/fileOperations'
import { ContainerRegistry } from './project/registry'
import { defaultBoot, RuntimeLink, type BootRuntime, type WorkspaceRuntime } from './project/runtimeLink'
import { ProjectState, report } from './project/state'
import type { FileNode } from './project/tree'
import { kWatchBatchMs, WatchBatches } from './project/watchBatches'

export type { BootRuntime, WorkspaceRuntime } from './project/runtimeLink'
export type { ContainerEvent, ContainerEvents, FileChange, RuntimeState, SyncNotice } from './project/events'
export type { FileNode } from './project/tree'
export { dedupeEvents, kWatchBatchMs } from './project/watchBatches'

export interface ContainerOptions {
  agentSession?: string
  cache?: Promise<ProjectFileCache> | ProjectFileCache
  boot?: BootRuntime
  mobile?: boolean
  store?: KeyValueStore
  /** How long watcher events are collected before they are applied. */
  batchMs?: number
}

export class ProjectContainer {
  static readonly containers = new ContainerRegistry<ProjectContainer>()

  /** The container of `projectName`, created on first use. */
  static obtain(projectName: string, projectTitle: string, options: ContainerOptions = {}): ProjectContainer {
    return ProjectContainer.containers.obtain(projectName, () => new ProjectContainer(projectName, projectTitle, options))
  }

  readonly agentSession: string | undefined
  readonly readOnly: boolean
  readonly unsynced: UnsyncedEdits
  readonly excludes: readonly string[]

  private readonly project: ProjectState
  private readonly link: RuntimeLink
  private readonly sync: CacheSync
  private readonly listings: AgentListings
  private readonly watch: WatchBatches
  private readonly operations: FileOperations
  private readonly cacheLoaded: Promise<void>

  constructor(
    readonly projectName: string,
    readonly projectTitle: string,
    options: ContainerOptions = {},
  ) {
    const project = new ProjectState(projectName, projectTitle, options.agentSession, options.store)
    this.project = project
    this.agentSession = project.agentSession
    this.readOnly = project.readOnly
    this.unsynced = project.unsynced
    this.excludes = project.excludes
    this.cacheLoaded = this.readOnly ? Promise.resolve() : this.loadCache(options.cache ?? sharedFileCache())
    this.cacheLoaded.catch((error: unknown) => report('opening the project cache failed', error))
    this.sync = new CacheSync(project)
    const current = () => this.link.runtime
    this.listings = new AgentListings(project, current)
    this.watch = new WatchBatches(project, this.listings, current, options.batchMs ?? kWatchBatchMs)
    this.link = new RuntimeLink(project, options.boot ?? defaultBoot, options.mobile ?? isMobileDevice(), this.cacheLoaded, {
      prepare: async (runtime) => {
        // The watch starts before the folder is read or filled, so that nothing written from
        // then on is missed (also what is written the moment the start reports ready); its
        // events wait for the sync and are applied over it.
        await this.watch.start(runtime).catch((error: unknown) => report('starting the file watch failed', error))
        if (this.readOnly) {
          this.listings.load('', true).catch((error: unknown) => report('listing the working directory failed', error))
        } else {
          await this.sync.synchronise(runtime)
        }
        this.watch.release()
      },
      detached: () => this.watch.stop(),
      retrying: () => this.listings.clear(),
    })
    this.operations = new FileOperations(project, this.link, this.cacheLoaded)
  }

  private async loadCache(cache: Promise<ProjectFileCache> | ProjectFileCache): Promise<void> {
    const opened = await cache
    this.project.fileSystem = opened
    await opened.mkdir(this.project.root)
    await this.project.tree.rebuild(opened, this.project.root)
  }

  /** Resolves once the cache is open and the tree shows its files. */
  whenCacheLoaded(): Promise<void> {
    return this.cacheLoaded
  }

  // ---- state the panel and the page's scripts read

  get runtimeState(): RuntimeState {
    return this.link.state
  }

  get runtimeError(): string {
    return this.link.error
  }

  /** The linked runtime (ready or still synchronising), or null. */
  get webContainer(): WorkspaceRuntime | null {
    return this.link.runtime
  }

  get starting(): Promise<WorkspaceRuntime> | null {
    return this.link.starting
  }

  get activePorts(): Map<number, string> {
    return this.link.activePorts
  }

  get files(): FileNode[] {
    return this.project.tree.files
  }

  get fileSystem(): ProjectFileCache | null {
    return this.project.fileSystem
  }

  get destroyed(): boolean {
    return this.project.destroyed
  }

  get unwatch(): (() => void) | null {
    return this.watch.unwatch
  }

  get loadedAgentDirs(): Set<string> {
    return this.listings.loaded
  }

  get loadingAgentDirs(): Map<string, Promise<FileNode[]>> {
    return this.listings.loading
  }

  // ---- events

  on<K extends ContainerEvent>(event: K, callback: EventListener<ContainerEvents, K>): () => void {
    return this.project.events.on(event, callback)
  }

  off<K extends ContainerEvent>(event: K, callback: EventListener<ContainerEvents, K>): void {
    this.project.events.off(event, callback)
  }

  // ---- runtime

  startRuntime(): Promise<WorkspaceRuntime> {
    return this.link.start()
  }

  retryRuntime(): Promise<WorkspaceRuntime> {
    return this.link.retry()
  }

  /** The ready runtime; fails with the last failure's text when offline. */
  bootWebContainer(): Promise<WorkspaceRuntime> {
    return this.link.whenReady()
  }

  getActivePorts(): Array<{ port: number; url: string }> {
    return [...this.link.activePorts].map(([port, url]) => ({ port, url }))
  }

  spawn(command: string, args: string[] = [], options?: SpawnOptions): Promise<RuntimeProcess> {
    return this.link.spawn(command, args, options)
  }

  destroy(): void {
    if (this.project.destroyed) return
    this.project.destroyed = true
    const runtime = this.link.end()
    this.watch.drop()
    runtime?.teardown().catch((error: unknown) => report('closing the runtime failed', error))
    this.project.events.clear()
  }

  release(): void {
    ProjectContainer.containers.release(this.projectName, this)
  }

  // ---- the tree

  /** The node at `path`, or undefined. */
  findNode(path: string): FileNode | undefined {
    return this.project.tree.findNode(path)
  }

  /** Opens or closes a folder node; the caller lists agent folders. */
  setOpen(path: string, open: boolean): void {
    this.project.tree.setOpen(path, open)
  }

  // ---- watching

  /** Resolves when every collected watcher batch has been applied. */
  settled(): Promise<void> {
    return this.watch.settled()
  }

  // ---- agent directories

  loadAgentDirectory(dir: string, force = false): Promise<FileNode[]> {
    return this.listings.load(dir, force)
  }

  ensureAgentPathLoaded(path: string): Promise<void> {
    return this.listings.ensurePathLoaded(path)
  }

  isAbsoluteHostPath(path: string): boolean {
    return isAbsoluteHostPath(path)
  }

  // ---- file operations

  readFile(path: string, encoding?: EncodingOption): Promise<Uint8Array | string> {
    return this.operations.readFile(path, encoding)
  }

  async readTextFile(path: string): Promise<string> {
    return (await this.readFile(path, 'utf8')) as string
  }

  writeFile(path: string, data: string | Uint8Array | ArrayBuffer | ArrayBufferView, _options?: unknown): Promise<void> {
    return this.operations.writeFile(path, data)
  }

  writeTextFile(path: string, content: string): Promise<void> {
    return this.writeFile(path, content)
  }

  createDirectory(path: string): Promise<void> {
    return this.operations.createDirectory(path)
  }

  remove(path: string): Promise<void> {
    return this.operations.remove(path)
  }

  rename(from: string, to: string): Promise<void> {
    return this.operations.rename(from, to)
  }

  exists(path: string): Promise<boolean> {
    return this.operations.exists(path)
  }

  // ---- search (over the cache)

  async searchFiles(query: string, options: FileSearchOptions = {}): Promise<string[]> {
    await this.cacheLoaded
    if (!this.project.fileSystem) return []
    return searchFiles(this.project.fileSystem, this.project.root, query, options)
  }

  async searchText(query: string, options: TextSearchOptions = {}, onProgress?: (result: TextSearchMatch) => void): Promise<TextSearchMatch[]> {
    await this.cacheLoaded
    if (!this.project.fileSystem) return []
    return searchText(this.project.fileSystem, this.project.root, query, options, onProgress)
  }
}

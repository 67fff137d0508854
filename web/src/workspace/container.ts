// One project's workspace state: the file cache, the file tree and the runtime connection.
// Ordinary projects keep a copy of their files in the browser cache and synchronise it with the
// folder at every start; agent working directories are read-only and listed folder by folder.

import { ProjectRuntime } from '../runtime/projectRuntime'
import type { DirectoryEntry, FileEvent, MountTree, RuntimeProcess, SpawnOptions, WatchOptions } from '../runtime/projectRuntime'
import { bytesToWrite, decodeRead, type EncodingOption } from '../runtime/encoding'
import { isMobileDevice } from '../bridge/device'
import { translate } from '../i18n'
import { errorMessage } from '../components/messages'
import { sharedFileCache, type CacheTreeNode, type ProjectFileCache } from './fileCache'
import {
  baseName, cachePath, compareEntries, isAbsoluteHostPath, isExcluded, kExcludes, kWorkdir, normalizePath, parentPath,
  relativePath, runtimePath,
} from './paths'
import { kBootFail, kInvalidPath, kMobileOnly, kNoCachedCopy, kPreviewOnly, kProjectClosed, kRuntimeDropped, kRuntimeOffline, kSyncConflict, kUnsyncedKept } from './texts'
import { conflictName, fingerprint, kAbsent, UnsyncedEdits, type KeyValueStore } from './unsynced'
import { searchFiles, searchText, type FileSearchOptions, type TextSearchMatch, type TextSearchOptions } from './search'

export type RuntimeState = 'connecting' | 'ready' | 'offline'

export interface FileNode {
  name: string
  type: 'file' | 'folder'
  level: number
  path: string
  open: boolean
  children?: FileNode[]
  excluded: boolean
}

/** What the workspace uses of a runtime session. */
export interface WorkspaceRuntime {
  readonly workdir: string
  initialized: boolean
  readonly activePorts: Map<number, string>
  readonly fs: {
    readFile(path: string, encoding?: EncodingOption): Promise<Uint8Array | string>
    readExternalFile(path: string, encoding?: EncodingOption): Promise<Uint8Array | string>
    writeFile(path: string, data: string | ArrayBuffer | ArrayBufferView | readonly number[]): Promise<void>
    mkdir(path: string): Promise<void>
    rm(path: string): Promise<void>
    rename(path: string, destination: string): Promise<void>
    readdir(path: string, options: { withFileTypes: true }): Promise<string[] | DirectoryEntry[]>
  }
  readonly internal: { watchPaths(options: WatchOptions, listener: (events: FileEvent[]) => void): Promise<() => void> }
  markInitialized(): Promise<void>
  mount(tree: MountTree, options?: { mountPoint?: string }): Promise<void>
  on(event: 'port' | 'server-ready' | 'status' | 'error', callback: (...args: any[]) => void): () => void
  teardown(closeSession?: boolean): Promise<void>
  spawn(command: string, args?: string[], options?: SpawnOptions): Promise<RuntimeProcess>
}

export type BootRuntime = (
  project: string,
  title: string,
  agentSession: string | undefined,
  key: string,
  includeEnvironment: boolean,
  /** Aborted when the container is destroyed while the runtime still opens. */
  signal?: AbortSignal,
) => Promise<WorkspaceRuntime>

export interface ContainerOptions {
  agentSession?: string
  cache?: Promise<ProjectFileCache> | ProjectFileCache
  boot?: BootRuntime
  mobile?: boolean
  store?: KeyValueStore
  /** How long watcher events are collected before they are applied. */
  batchMs?: number
}

export type ContainerEvent =
  | 'port' | 'server-ready' | 'error' | 'file-change'
  // Panel updates: the tree, the runtime state and the sync notices.
  | 'tree' | 'state' | 'notice'

type Callback = (...args: any[]) => void

export const kWatchBatchMs = 100
const kReadConcurrency = 8
const kCacheBatch = 256
const kConflictAttempts = 1000
/** Files of the host that belong to the runtime, not to the project. */
const kHostMarkers = new Set(['.quorvane-initialized', '.desktop-runtime-approved'])
/** Cache folder holding the marks of complete project caches, one file per project. */
const kCompleteMarks = '/.qvx-cache-complete'

function fail(text: string, values?: Record<string, unknown>): Error {
  return new Error(translate(text, values))
}

function report(what: string, error: unknown): void {
  console.error(what, error)
}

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

function depth(path: string): number {
  return path === '/' || path === '' ? 0 : path.split('/').filter(Boolean).length
}

const defaultBoot: BootRuntime = (project, title, agentSession, key, includeEnvironment, signal) =>
  ProjectRuntime.boot(project, title, agentSession, key, includeEnvironment, { signal })

export class ProjectContainer {
  static readonly containers = new Map<string, ProjectContainer>()

  /** The container of `projectName`, created on first use. */
  static obtain(projectName: string, projectTitle: string, options: ContainerOptions = {}): ProjectContainer {
    let container = ProjectContainer.containers.get(projectName)
    if (!container || container.destroyed) {
      container = new ProjectContainer(projectName, projectTitle, options)
      ProjectContainer.containers.set(projectName, container)
    }
    return container
  }

  readonly readOnly: boolean
  runtimeState: RuntimeState = 'connecting'
  runtimeError = ''
  webContainer: WorkspaceRuntime | null = null
  starting: Promise<WorkspaceRuntime> | null = null
  readonly activePorts = new Map<number, string>()
  readonly excludes = kExcludes
  files: FileNode[] = []
  readonly loadedAgentDirs = new Set<string>()
  readonly loadingAgentDirs = new Map<string, Promise<FileNode[]>>()
  destroyed = false
  unwatch: (() => void) | null = null
  fileSystem: ProjectFileCache | null = null
  readonly unsynced: UnsyncedEdits

  private readonly listeners = new Map<string, Set<Callback>>()
  private readonly cacheLoaded: Promise<void>
  private readonly boot: BootRuntime
  private readonly mobile: boolean
  private readonly batchMs: number
  private runtimeOff: Array<() => void> = []
  private pendingBatches: FileEvent[][] = []
  private batchTimer: ReturnType<typeof setTimeout> | null = null
  private applying: Promise<void> = Promise.resolve()
  /** Ends a boot in progress (and the projects-root dialog it waits for) when the container goes. */
  private readonly ending = new AbortController()

  constructor(
    readonly projectName: string,
    readonly projectTitle: string,
    options: ContainerOptions = {},
  ) {
    this.agentSession = options.agentSession
    this.readOnly = Boolean(options.agentSession)
    this.boot = options.boot ?? defaultBoot
    this.mobile = options.mobile ?? isMobileDevice()
    this.batchMs = options.batchMs ?? kWatchBatchMs
    this.unsynced = new UnsyncedEdits(projectName, options.store)
    this.cacheLoaded = this.readOnly ? Promise.resolve() : this.loadCache(options.cache ?? sharedFileCache())
    this.cacheLoaded.catch((error: unknown) => report('opening the project cache failed', error))
  }

  readonly agentSession: string | undefined

  private get root(): string {
    return cachePath(this.projectName, '/')
  }

  private async loadCache(cache: Promise<ProjectFileCache> | ProjectFileCache): Promise<void> {
    const opened = await cache
    this.fileSystem = opened
    await opened.mkdir(this.root)
    await this.rebuildTree()
  }

  /** Resolves once the cache is open and the tree shows its files. */
  whenCacheLoaded(): Promise<void> {
    return this.cacheLoaded
  }

  // ---- events

  on(event: ContainerEvent, callback: Callback): () => void {
    let set = this.listeners.get(event)
    if (!set) this.listeners.set(event, (set = new Set()))
    set.add(callback)
    return () => this.off(event, callback)
  }

  off(event: ContainerEvent, callback: Callback): void {
    this.listeners.get(event)?.delete(callback)
  }

  private emit(event: ContainerEvent, ...args: unknown[]): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) {
      try {
        callback(...args)
      } catch (error) {
        report(`workspace "${event}" listener failed`, error)
      }
    }
  }

  private setState(state: RuntimeState): void {
    this.runtimeState = state
    this.emit('state', state)
  }

  // ---- runtime

  startRuntime(): Promise<WorkspaceRuntime> {
    if (this.starting) return this.starting
    const run = this.runStart()
    this.starting = run
    const clear = () => {
      if (this.starting === run) this.starting = null
    }
    run.then(clear, clear)
    return run
  }

  private async runStart(): Promise<WorkspaceRuntime> {
    this.runtimeError = ''
    this.activePorts.clear()
    this.setState('connecting')
    let runtime: WorkspaceRuntime | null = null
    try {
      await this.cacheLoaded.catch(() => undefined)
      if (this.destroyed) throw fail(kProjectClosed)
      if (this.mobile) throw fail(kMobileOnly)
      const key = this.agentSession ? `${this.projectName}:codebody` : this.projectName
      runtime = await this.boot(this.projectName, this.projectTitle, this.agentSession, key, false, this.ending.signal)
      if (this.destroyed) throw fail(kProjectClosed)
      this.attach(runtime)
      if (this.readOnly) {
        this.loadAgentDirectory('', true).catch((error: unknown) => report('listing the working directory failed', error))
      } else {
        await this.synchronise(runtime)
      }
      if (this.webContainer !== runtime) throw new Error(this.runtimeError || translate(kRuntimeDropped))
      this.setState('ready')
      const started = runtime
      setTimeout(() => {
        if (!this.destroyed && this.webContainer === started) {
          this.startWatcher(started).catch((error: unknown) => report('starting the file watch failed', error))
        }
      }, 0)
      for (const [port, host] of runtime.activePorts) this.onPort(port, 'open', `http://${host}:${port}`)
      return runtime
    } catch (error) {
      if (runtime) {
        if (this.webContainer === runtime) this.detach()
        runtime.teardown().catch((failure: unknown) => report('closing the runtime failed', failure))
      }
      this.runtimeError = errorMessage(error)
      this.setState('offline')
      throw error
    }
  }

  private attach(runtime: WorkspaceRuntime): void {
    this.webContainer = runtime
    this.runtimeOff = [
      runtime.on('port', (port: number, state: 'open' | 'close', url: string) => this.onPort(port, state, url)),
      runtime.on('server-ready', (...args: unknown[]) => this.emit('server-ready', ...args)),
      runtime.on('error', (error: unknown) => {
        if (this.webContainer !== runtime) return
        this.detach()
        this.runtimeError = errorMessage(error)
        this.setState('offline')
        this.emit('error', error)
      }),
    ]
  }

  private detach(): void {
    for (const off of this.runtimeOff) off()
    this.runtimeOff = []
    this.stopWatcher()
    this.webContainer = null
  }

  private onPort(port: number, state: 'open' | 'close', url: string): void {
    if (state === 'open') this.activePorts.set(port, url)
    else this.activePorts.delete(port)
    this.emit('port', port, state, url)
  }

  retryRuntime(): Promise<WorkspaceRuntime> {
    if (this.starting) return this.starting
    if (this.webContainer && this.runtimeState === 'ready') return Promise.resolve(this.webContainer)
    const old = this.webContainer
    this.detach()
    this.loadedAgentDirs.clear()
    this.loadingAgentDirs.clear()
    old?.teardown().catch((error: unknown) => report('closing the runtime failed', error))
    return this.startRuntime()
  }

  /** The ready runtime; fails with the last failure's text when offline. */
  bootWebContainer(): Promise<WorkspaceRuntime> {
    if (this.destroyed) return Promise.reject(fail(kProjectClosed))
    if (this.webContainer && this.runtimeState === 'ready') return Promise.resolve(this.webContainer)
    if (this.starting) return this.starting
    if (this.runtimeState === 'offline') return Promise.reject(new Error(this.runtimeError || translate(kRuntimeOffline)))
    return this.startRuntime()
  }

  getActivePorts(): Array<{ port: number; url: string }> {
    return [...this.activePorts].map(([port, url]) => ({ port, url }))
  }

  spawn(command: string, args: string[] = [], options?: SpawnOptions): Promise<RuntimeProcess> {
    const runtime = this.readyRuntime()
    if (!runtime) return Promise.reject(new Error(kBootFail))
    return runtime.spawn(command, args, options)
  }

  private readyRuntime(): WorkspaceRuntime | null {
    return this.runtimeState === 'ready' ? this.webContainer : null
  }

  /** Waits for a start in progress; answers the runtime, or null to carry on with the cache. */
  private async waitRuntime(): Promise<WorkspaceRuntime | null> {
    if (this.starting) await this.starting.catch(() => undefined)
    return this.readyRuntime()
  }

  destroy(): void {
    if (this.destroyed) return
    this.destroyed = true
    this.ending.abort()
    const runtime = this.webContainer
    this.detach()
    if (this.batchTimer) clearTimeout(this.batchTimer)
    this.batchTimer = null
    this.pendingBatches = []
    runtime?.teardown().catch((error: unknown) => report('closing the runtime failed', error))
    this.listeners.clear()
  }

  release(): void {
    if (ProjectContainer.containers.get(this.projectName) === this) ProjectContainer.containers.delete(this.projectName)
  }

  // ---- synchronising an ordinary project

  /**
   * The mark of a cache that holds the whole project: written at the end of a successful fill and
   * removed before a fill empties the cache. It lives in the cache itself (outside every project's
   * folder), so a cache the browser dropped never carries a stale mark.
   */
  private get completeMark(): string {
    return `${kCompleteMarks}/${encodeURIComponent(this.projectName)}`
  }

  private async cacheComplete(cache: ProjectFileCache): Promise<boolean> {
    return (await cache.stat(this.completeMark).catch(() => null))?.type === 'file'
  }

  private async synchronise(runtime: WorkspaceRuntime): Promise<void> {
    const cache = this.fileSystem
    if (!cache) throw new Error(translate(kNoCachedCopy))
    if (runtime.initialized) {
      const kept = await this.pushUnsynced(runtime, cache)
      // Edits the folder did not take go back into the cache whatever happens below: a start that
      // fails part-way must not leave the cache without them.
      const restore = async () => {
        for (const [path, bytes] of kept) {
          await cache.writeFile(cachePath(this.projectName, path), bytes).catch((error: unknown) => report('restoring an unsynced edit failed', error))
        }
      }
      try {
        await cache.remove(this.completeMark)
        await cache.remove(this.root)
        await cache.mkdir(this.root)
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
      this.unsynced.clear()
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
    for (const { path, base } of this.unsynced.list()) {
      const local = await cache.stat(cachePath(this.projectName, path)).catch(() => null)
      if (!local && !complete) {
        // A cache that an earlier start left half-filled says nothing about what the user
        // removed: the folder's copy stays and comes back into the cache.
        this.unsynced.done(path)
        continue
      }
      if (local?.type === 'dir') {
        try {
          await runtime.fs.mkdir(runtimePath(path))
          this.unsynced.done(path)
        } catch (error) {
          report('creating an unsynced folder failed', error)
        }
        continue
      }
      const bytes = local ? await cache.readFile(cachePath(this.projectName, path)).catch(() => null) : null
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
          this.emit('notice', 'conflict', translate(kSyncConflict, { path: copy }), copy)
        }
        // A removal whose file changed on the folder since leaves the newer file in place.
        this.unsynced.done(path)
      } catch (error) {
        report('writing an unsynced edit failed', error)
        if (bytes) kept.set(path, bytes)
      }
    }
    if (kept.size > 0) this.emit('notice', 'kept', translate(kUnsyncedKept, { count: kept.size }))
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
        if (isExcluded(path, this.excludes) || entry.isSymbolicLink()) continue
        if (folder === '/' && kHostMarkers.has(entry.name)) continue
        if (entry.isDirectory()) {
          folders.push(path)
          await cache.mkdir(cachePath(this.projectName, path))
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
        batch.push({ path: cachePath(this.projectName, path), bytes })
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
          const contents = await cache.readFile(cachePath(this.projectName, node.path)).catch(() => new Uint8Array(0))
          tree[node.name] = { file: { contents } }
        }
      }
      return tree
    }
    return build(await cache.tree(this.root))
  }

  // ---- the tree

  private async rebuildTree(): Promise<void> {
    const cache = this.fileSystem
    if (!cache) return
    const open = new Set<string>()
    const visit = (nodes: FileNode[]) => {
      for (const node of nodes) {
        if (node.open) open.add(node.path)
        if (node.children) visit(node.children)
      }
    }
    visit(this.files)
    const convert = (nodes: CacheTreeNode[], level: number): FileNode[] =>
      nodes
        .filter((node) => node.name !== '.DS_Store')
        .map((node) => ({
          name: node.name,
          type: node.type,
          level,
          path: node.path,
          open: open.has(node.path),
          excluded: isExcluded(node.path, this.excludes),
          ...(node.type === 'folder' ? { children: convert(node.children ?? [], level + 1) } : {}),
        }))
    this.files = convert(await cache.tree(this.root), 0)
    this.publish()
  }

  private publish(): void {
    this.files = [...this.files]
    this.emit('tree', this.files)
  }

  /** The node at `path`, or undefined. */
  findNode(path: string): FileNode | undefined {
    const target = relativePath(path)
    let list = this.files
    let found: FileNode | undefined
    for (const part of target.split('/').filter(Boolean)) {
      found = list.find((node) => node.name === part)
      if (!found) return undefined
      list = found.children ?? []
    }
    return found
  }

  /** Adds a node (and missing parent folders); answers whether the tree changed. */
  private addNode(path: string, type: 'file' | 'folder'): boolean {
    const rel = relativePath(path)
    if (rel === '/' || baseName(rel) === '.DS_Store') return false
    const parts = rel.split('/').filter(Boolean)
    let list = this.files
    let at = ''
    let changed = false
    for (let i = 0; i < parts.length; i++) {
      at += `/${parts[i]}`
      const last = i === parts.length - 1
      let node = list.find((item) => item.name === parts[i])
      if (!node) {
        const kind = last ? type : 'folder'
        node = { name: parts[i]!, type: kind, level: i, path: at, open: false, excluded: isExcluded(at, this.excludes) }
        if (kind === 'folder') node.children = []
        list.push(node)
        list.sort(compareEntries)
        changed = true
      }
      if (!last) list = node.children ??= []
    }
    return changed
  }

  private rebase(nodes: FileNode[], from: string, to: string): FileNode[] {
    return nodes.map((node) => {
      const path = to + node.path.slice(from.length)
      return {
        ...node,
        path,
        level: depth(path) - 1,
        excluded: isExcluded(path, this.excludes),
        ...(node.children ? { children: this.rebase(node.children, from, to) } : {}),
      }
    })
  }

  private removeNode(path: string): boolean {
    const rel = relativePath(path)
    const parent = parentPath(rel)
    const list = parent === '/' ? this.files : this.findNode(parent)?.children
    if (!list) return false
    const index = list.findIndex((node) => node.path === rel)
    if (index < 0) return false
    list.splice(index, 1)
    return true
  }

  /** Opens or closes a folder node; the caller lists agent folders. */
  setOpen(path: string, open: boolean): void {
    const node = this.findNode(path)
    if (!node || node.type !== 'folder' || node.open === open) return
    node.open = open
    this.publish()
  }

  // ---- watching

  private async startWatcher(runtime: WorkspaceRuntime): Promise<void> {
    const stop = await runtime.internal.watchPaths(
      { includeContent: !this.readOnly, desktopExcludes: this.excludes },
      (events) => this.collect(events),
    )
    if (this.destroyed || this.webContainer !== runtime) {
      stop()
      return
    }
    this.unwatch?.()
    this.unwatch = stop
  }

  private stopWatcher(): void {
    this.unwatch?.()
    this.unwatch = null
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

  /** Resolves when every collected watcher batch has been applied. */
  async settled(): Promise<void> {
    let seen: Promise<void> | undefined
    while (seen !== this.applying) {
      seen = this.applying
      await seen
    }
  }

  private async applyBatches(batches: FileEvent[][]): Promise<void> {
    if (this.destroyed) return
    if (this.readOnly) return this.applyAgentBatches(batches)
    const cache = this.fileSystem
    let changed = false
    for (const event of dedupeEvents(batches)) {
      const rel = relativePath(event.path)
      if (rel === '/' || isExcluded(rel, this.excludes)) continue
      const at = cachePath(this.projectName, rel)
      // An unsynced edit stays in the cache; the next start compares it with the folder.
      const keepLocal = this.unsynced.has(rel)
      try {
        switch (event.type) {
          case 'add_dir':
            changed = this.addNode(rel, 'folder') || changed
            if (cache) await cache.mkdir(at).catch((error: unknown) => report('caching a folder failed', error))
            break
          case 'add_file':
            changed = this.addNode(rel, 'file') || changed
            if (cache && !keepLocal) await cache.writeFile(at, event.buffer ?? new Uint8Array(0)).catch((error: unknown) => report('caching a file failed', error))
            this.emit('file-change', 'add', rel)
            break
          case 'change':
            if (cache && !keepLocal) await cache.writeFile(at, event.buffer ?? new Uint8Array(0)).catch((error: unknown) => report('caching a file failed', error))
            this.emit('file-change', 'change', rel)
            break
          case 'remove_file':
          case 'remove_dir':
            changed = this.removeNode(rel) || changed
            if (cache && !keepLocal && (await cache.exists(at))) await cache.remove(at).catch((error: unknown) => report('uncaching a path failed', error))
            this.emit('file-change', 'remove', rel)
            break
        }
      } catch (error) {
        report('applying a file change failed', error)
      }
    }
    if (changed) this.publish()
  }

  private async applyAgentBatches(batches: FileEvent[][]): Promise<void> {
    const relist = new Set<string>()
    for (const event of batches.flat()) {
      const rel = relativePath(event.path)
      const parent = rel === '/' ? '' : parentPath(rel) === '/' ? '' : parentPath(rel)
      if (event.type !== 'change' && this.loadedAgentDirs.has(parent)) relist.add(parent)
      if (event.type === 'remove_dir') {
        for (const dir of [...this.loadedAgentDirs]) {
          if (dir === rel || dir.startsWith(`${rel}/`)) {
            this.loadedAgentDirs.delete(dir)
            relist.delete(dir)
          }
        }
      }
      if (event.type === 'change' || event.type === 'add_file') this.emit('file-change', 'change', rel)
      if (event.type === 'remove_file' || event.type === 'remove_dir') this.emit('file-change', 'remove', rel)
    }
    for (const dir of relist) {
      await this.loadAgentDirectory(dir, true).catch((error: unknown) => {
        report('listing a folder failed', error)
        this.mergeListing(dir, [])
      })
    }
  }

  // ---- agent directories

  private static agentDir(dir: string): string {
    const normal = normalizePath(dir.replace(/\\/g, '/'))
    return normal === '/' ? '' : normal
  }

  loadAgentDirectory(dir: string, force = false): Promise<FileNode[]> {
    const runtime = this.webContainer
    if (!runtime || !this.readOnly || this.destroyed) return Promise.resolve([])
    const folder = ProjectContainer.agentDir(dir)
    if (!force && this.loadedAgentDirs.has(folder)) return Promise.resolve(this.childrenOf(folder))
    const running = this.loadingAgentDirs.get(folder)
    if (!force && running) return running
    const run = (async () => {
      const entries = (await runtime.fs.readdir(kWorkdir + folder, { withFileTypes: true })) as DirectoryEntry[]
      if (this.webContainer !== runtime || this.destroyed) return this.childrenOf(folder)
      const level = depth(folder)
      const nodes: FileNode[] = []
      for (const entry of entries) {
        const path = `${folder}/${entry.name}`
        if (isExcluded(path, this.excludes) || entry.isSymbolicLink() || kHostMarkers.has(entry.name)) continue
        if (entry.isDirectory()) nodes.push({ name: entry.name, type: 'folder', level, path, open: false, children: [], excluded: false })
        else if (entry.isFile()) nodes.push({ name: entry.name, type: 'file', level, path, open: false, excluded: false })
      }
      nodes.sort(compareEntries)
      this.mergeListing(folder, nodes)
      this.loadedAgentDirs.add(folder)
      return this.childrenOf(folder)
    })()
    this.loadingAgentDirs.set(folder, run)
    const clear = () => {
      if (this.loadingAgentDirs.get(folder) === run) this.loadingAgentDirs.delete(folder)
    }
    run.then(clear, clear)
    return run
  }

  private childrenOf(folder: string): FileNode[] {
    return folder === '' ? this.files : (this.findNode(folder)?.children ?? [])
  }

  private mergeListing(folder: string, nodes: FileNode[]): void {
    const previous = new Map(this.childrenOf(folder).map((node) => [node.path, node]))
    const merged = nodes.map((node) => {
      const old = previous.get(node.path)
      return old && old.type === 'folder' && node.type === 'folder' ? { ...node, open: old.open, children: old.children } : node
    })
    if (folder === '') this.files = merged
    else {
      const parent = this.findNode(folder)
      if (!parent) return
      parent.children = merged
    }
    this.publish()
  }

  async ensureAgentPathLoaded(path: string): Promise<void> {
    if (isAbsoluteHostPath(path) || !this.readOnly) return
    const rel = relativePath(path)
    const parts = rel.split('/').filter(Boolean)
    const folders = ['']
    for (let i = 0; i < parts.length - 1; i++) folders.push(`${folders[folders.length - 1]}/${parts[i]}`)
    for (const folder of folders) if (!this.loadedAgentDirs.has(folder)) await this.loadAgentDirectory(folder)
  }

  isAbsoluteHostPath(path: string): boolean {
    return isAbsoluteHostPath(path)
  }

  // ---- file operations

  private refuseWrite(...paths: string[]): void {
    if (this.destroyed) throw fail(kProjectClosed)
    if (this.readOnly || paths.some(isAbsoluteHostPath)) throw fail(kPreviewOnly)
    // The cache has no parent links: a ".." would name a path outside the project there.
    if (paths.some((path) => path.replace(/\\/g, '/').split('/').includes('..'))) throw fail(kInvalidPath)
  }

  async readFile(path: string, encoding?: EncodingOption): Promise<Uint8Array | string> {
    if (isAbsoluteHostPath(path)) return (await this.bootWebContainer()).fs.readExternalFile(path, encoding)
    if (this.readOnly) {
      const runtime = await this.bootWebContainer()
      try {
        return await runtime.fs.readFile(`${kWorkdir}/${path.replace(/^\/+/, '')}`, encoding)
      } catch (error) {
        if (path.startsWith('/')) return runtime.fs.readExternalFile(path, encoding)
        throw error
      }
    }
    await this.cacheLoaded
    const rel = relativePath(path)
    if (!isExcluded(rel, this.excludes) && this.fileSystem) {
      const bytes = await this.fileSystem.readFile(cachePath(this.projectName, rel)).catch(() => null)
      if (bytes) return encoding ? decodeRead(bytes, encoding) : bytes
    }
    const runtime = this.readyRuntime()
    if (!runtime) throw fail(kNoCachedCopy)
    try {
      return await runtime.fs.readFile(runtimePath(rel), encoding)
    } catch (error) {
      if (path.startsWith('/')) return runtime.fs.readExternalFile(path, encoding)
      throw error
    }
  }

  async readTextFile(path: string): Promise<string> {
    return (await this.readFile(path, 'utf8')) as string
  }

  /** Records the start of an edit of `rel`, with the fingerprint of the copy it replaces. */
  private async beginEdit(rel: string): Promise<void> {
    if (this.readOnly || this.unsynced.has(rel) || !this.fileSystem) return
    const before = await this.fileSystem.readFile(cachePath(this.projectName, rel)).catch(() => null)
    const entry = before ? null : await this.fileSystem.stat(cachePath(this.projectName, rel)).catch(() => null)
    this.unsynced.begin(rel, entry?.type === 'dir' ? 'dir' : fingerprint(before))
  }

  /**
   * One change of the project: made in the cache first (recorded as an unsynced edit until the
   * folder has it; a cache failure is only reported), then in the folder when the runtime is
   * there, then shown in the tree.
   */
  private async change(
    path: string,
    failure: string,
    inCache: (cache: ProjectFileCache, at: string) => Promise<unknown>,
    inFolder: (runtime: WorkspaceRuntime, rel: string) => Promise<unknown>,
    inTree: (rel: string) => boolean,
  ): Promise<void> {
    this.refuseWrite(path)
    const rel = relativePath(path)
    const runtime = await this.waitRuntime()
    await this.cacheLoaded.catch(() => undefined)
    const cache = this.fileSystem
    if (!isExcluded(rel, this.excludes) && cache) {
      try {
        await this.beginEdit(rel)
        await inCache(cache, cachePath(this.projectName, rel))
      } catch (error) {
        report(failure, error)
      }
    }
    if (runtime) {
      await inFolder(runtime, rel)
      this.unsynced.done(rel)
    }
    if (inTree(rel)) this.publish()
  }

  async writeFile(path: string, data: string | Uint8Array | ArrayBuffer | ArrayBufferView, _options?: unknown): Promise<void> {
    const bytes = bytesToWrite(data)
    await this.change(
      path,
      'caching a write failed',
      (cache, at) => cache.writeFile(at, bytes),
      async (runtime, rel) => {
        const parent = parentPath(rel)
        if (parent !== '/') await runtime.fs.mkdir(runtimePath(parent))
        await runtime.fs.writeFile(runtimePath(rel), bytes)
      },
      (rel) => this.addNode(rel, 'file'),
    )
  }

  writeTextFile(path: string, content: string): Promise<void> {
    return this.writeFile(path, content)
  }

  createDirectory(path: string): Promise<void> {
    return this.change(
      path,
      'caching a folder failed',
      (cache, at) => cache.mkdir(at),
      (runtime, rel) => runtime.fs.mkdir(runtimePath(rel)),
      (rel) => this.addNode(rel, 'folder'),
    )
  }

  remove(path: string): Promise<void> {
    return this.change(
      path,
      'uncaching a path failed',
      (cache, at) => cache.remove(at),
      (runtime, rel) => runtime.fs.rm(runtimePath(rel)),
      (rel) => this.removeNode(rel),
    )
  }

  async rename(from: string, to: string): Promise<void> {
    this.refuseWrite(from, to)
    const source = relativePath(from)
    const target = relativePath(to)
    const runtime = await this.waitRuntime()
    await this.cacheLoaded.catch(() => undefined)
    const cache = this.fileSystem
    let kind: 'file' | 'folder' = 'file'
    if (cache && !isExcluded(source, this.excludes) && !isExcluded(target, this.excludes)) {
      try {
        const entry = await cache.stat(cachePath(this.projectName, source))
        kind = entry?.type === 'dir' ? 'folder' : 'file'
        await this.beginEdit(source)
        if (kind === 'file') {
          await this.beginEdit(target)
        } else {
          for (const item of await cache.walk(cachePath(this.projectName, source))) {
            if (item.type === 'file') this.unsynced.begin(target + item.path.slice(cachePath(this.projectName, source).length), kAbsent)
          }
        }
        await cache.rename(cachePath(this.projectName, source), cachePath(this.projectName, target))
      } catch (error) {
        report('renaming in the cache failed', error)
      }
    }
    if (runtime) {
      const parent = parentPath(target)
      if (parent !== '/') await runtime.fs.mkdir(runtimePath(parent))
      await runtime.fs.rename(runtimePath(source), runtimePath(target))
      this.unsynced.done(source)
      this.unsynced.done(target)
    }
    if (!isExcluded(source, this.excludes) && !isExcluded(target, this.excludes)) {
      const node = this.findNode(source)
      this.removeNode(source)
      this.addNode(target, node?.type ?? kind)
      const moved = this.findNode(target)
      if (node?.children && moved) {
        moved.open = node.open
        moved.children = this.rebase(node.children, source, target)
      }
      this.publish()
      this.emit('file-change', 'rename', source, { dest: target })
    }
  }

  async exists(path: string): Promise<boolean> {
    const rel = relativePath(path)
    await this.cacheLoaded.catch(() => undefined)
    if (!this.readOnly && !isExcluded(rel, this.excludes) && (await this.fileSystem?.exists(cachePath(this.projectName, rel)))) return true
    const runtime = this.readyRuntime()
    if (!runtime) return false
    if (await runtime.fs.readFile(runtimePath(rel)).then(() => true, () => false)) return true
    return runtime.fs.readdir(runtimePath(rel), { withFileTypes: true }).then(() => true, () => false)
  }

  // ---- search (over the cache)

  async searchFiles(query: string, options: FileSearchOptions = {}): Promise<string[]> {
    await this.cacheLoaded
    if (!this.fileSystem) return []
    return searchFiles(this.fileSystem, this.root, query, options)
  }

  async searchText(query: string, options: TextSearchOptions = {}, onProgress?: (result: TextSearchMatch) => void): Promise<TextSearchMatch[]> {
    await this.cacheLoaded
    if (!this.fileSystem) return []
    return searchText(this.fileSystem, this.root, query, options, onProgress)
  }
}

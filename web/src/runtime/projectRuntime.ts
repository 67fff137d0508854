// The page's client of one runtime session on the host: boot, file and process actions, the
// session's events and teardown, and the registry on the top window through which one
// document at a time uses a runtime key.

import { getBridgeClient, topWindow, type OwnerWindow } from '../bridge/client'
import { translate } from '../i18n'
import { bytesFromAnswer, bytesToWrite, decodeExternalRead, decodeRead, type EncodingOption } from './encoding'
import { Emitter, type EventListener } from './emitter'
import { scanOutput, type PortState } from './portMarkers'
import { openSessionReaders, type ReaderBoot, type ReaderConnection, type SessionReader } from './sessionReaders'
import { ensureProjectDirectory, type ProjectDirectoryGate } from './projectDirectory'
import {
  kNoSymlinkImport,
  kOpenElsewhere,
  kProjectClosed,
  kRequestDisconnected,
  kRuntimeClosed,
  kStillInitializing,
  kUseFileSearch,
  kUseTextSearch,
} from './texts'
import { Method, type BridgeCaller } from '../bridge/methods'
import type {
  BootAnswer,
  NoData,
  RuntimeActionAnswer,
  RuntimeActionName,
  RuntimeActionRequest,
  RuntimeRequest,
} from '../bridge/runtimeActions'

export type { BootAnswer } from '../bridge/runtimeActions'

export const kWorkdir = '/workspace'
export const kBootTimeoutMs = 600_000
export const kWriteTimeoutMs = 240_000
export const kActionTimeoutMs = 30_000
export const kPollIntervalMs = 100
export const kPollLimitMs = 120_000
export const kDefaultExcludes: readonly string[] = ['node_modules', '.git', 'venv']

const kWriteActions = new Set<RuntimeActionName>(['write', 'write_text', 'edit', 'mkdir'])
/** Actions whose answer is a list of byte values. */
const kByteActions = new Set<RuntimeActionName>(['read', 'read_external'])

/** The arguments of `ProjectRuntime.call` after the action: its data (optional when it reads nothing), an abort signal. */
export type RuntimeCallArguments<A extends RuntimeActionName> = RuntimeActionRequest<A> extends NoData
  ? [data?: NoData, signal?: AbortSignal]
  : [data: RuntimeActionRequest<A>, signal?: AbortSignal]

/** The time-out of one runtime action. */
export function actionTimeout(action: RuntimeActionName): number {
  if (action === 'boot') return kBootTimeoutMs
  return kWriteActions.has(action) ? kWriteTimeoutMs : kActionTimeoutMs
}

/** What the runtime needs of the bridge client (Part of `BridgeClient`). */
export interface RuntimeBridge extends BridgeCaller {
  ensureConnected(): Promise<void>
  subscribe(
    id: string,
    listener: (event: unknown) => void,
    onDisconnect: (error: Error) => void,
    owner?: OwnerWindow,
  ): () => void
  closeSession(id: string): Promise<void>
  /** A client of the same bridge with a connection of its own, for readers of a session. */
  sibling?(): ReaderConnection
}

export interface RuntimeClock {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
  now(): number
}

const systemClock: RuntimeClock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
}

/** Where a runtime lives; every member defaults to the page's own. */
export interface RuntimeOptions {
  /** The calling window (a frame of the page, or the top window). */
  window?: Window
  bridge?: RuntimeBridge
  clock?: RuntimeClock
  randomId?: () => string
  /** The projects-root gate run before an ordinary project boots. */
  projectDirectory?: ProjectDirectoryGate
  /** Ends the runtime while it opens (its owner went away): it is torn down and the boot fails. */
  signal?: AbortSignal
}

export type RuntimeEnvironment = Record<string, unknown>

export interface RegistryEntry {
  session: string
  runtime: ProjectRuntime
  owner: Window
  document: Document
  ready: Promise<ProjectRuntime>
}

export type RuntimeRegistry = Map<string, RegistryEntry>

interface RuntimeHost {
  __QVX_NODE_RUNTIMES__?: RuntimeRegistry
}

/** Whether `value` is a Map of any window: frames of the page share the top window's registry. */
export function isMap(value: unknown): value is Map<unknown, unknown> {
  return Object.prototype.toString.call(value) === '[object Map]'
}

/** The runtime registry of `host`, created on first use. */
export function runtimeRegistry(host: Window): RuntimeRegistry {
  const holder = host as Window & RuntimeHost
  let registry = holder.__QVX_NODE_RUNTIMES__
  if (!isMap(registry)) {
    registry = new Map()
    holder.__QVX_NODE_RUNTIMES__ = registry
  }
  return registry
}

/**
 * True while the window that booted the entry is open, still shows the document it booted
 * from, and is the registry's own window (`host`) or a frame whose element is still in its
 * document.
 */
export function isOwnerAlive(entry: Pick<RegistryEntry, 'owner' | 'document'>, host: Window): boolean {
  try {
    const owner = entry.owner
    if (owner.closed) return false
    if (owner.document !== entry.document) return false
    if (owner === host) return true
    return owner.frameElement?.isConnected === true
  } catch {
    return false
  }
}

export type FileEventType = 'add_file' | 'add_dir' | 'change' | 'remove_file' | 'remove_dir'

export interface FileEvent {
  type: FileEventType
  path: string
  buffer?: Uint8Array
  mtime: number
  ino: number
}

export type FileListener = (events: FileEvent[]) => void

export interface WatchOptions {
  desktopExcludes?: readonly string[]
  includeContent?: boolean
}

export interface DirectoryEntry {
  name: string
  isDirectory(): boolean
  isFile(): boolean
  isSymbolicLink(): boolean
}

export type MountTree = Record<string, MountEntry>
export type MountEntry = { directory: MountTree } | { file: { contents: string | Uint8Array } } | Record<string, unknown>

export interface SpawnOptions {
  cwd?: string
  env?: Record<string, string>
  interactiveShell?: boolean
  terminal?: { rows: number; cols: number }
  /** An SSH destination: the process is a terminal on that host (spawn_ssh). */
  ssh?: unknown
  [key: string]: unknown
}

export interface RuntimeProcess {
  readonly id: string
  /** The process's output as text, closed when it exits or the runtime closes. */
  readonly output: ReadableStream<string>
  /** The exit code; 1 when the host gave none, or when the runtime closed first. */
  readonly exit: Promise<number>
  /** Closed at once: output and errors share `output`. */
  readonly stdout: ReadableStream<string>
  readonly stderr: ReadableStream<string>
  /** Each chunk written goes to the process as input. */
  readonly input: WritableStream<string>
  kill(): Promise<void>
  resize(size: { rows: number; cols: number }): Promise<void>
}

/** The events of a runtime session and what their listeners receive. */
export type RuntimeEvents = {
  port: [port: number, state: PortState, url: string]
  'server-ready': [port: number, url: string]
  status: [message: unknown]
  error: [error: unknown]
}
export type RuntimeEventName = keyof RuntimeEvents

interface ProcessRecord {
  controller: ReadableStreamDefaultController<string> | undefined
  output: ReadableStream<string>
  resolveExit(code: number): void
  decoder: TextDecoder
  pending: string
  ports: Map<number, string>
  ssh: boolean
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function report(what: string, error: unknown): void {
  console.error(what, error)
}

function closedStream(): ReadableStream<string> {
  return new ReadableStream<string>({
    start(controller) {
      controller.close()
    },
  })
}

function fail(text: string): Error {
  return new Error(translate(text))
}

function joinPath(folder: string, name: string): string {
  return `${folder.replace(/\/+$/, '')}/${name}`
}

export class ProjectRuntime {
  readonly session: string
  readonly workdir = kWorkdir
  environment: RuntimeEnvironment | undefined
  supportsExternalFileChanges = false
  initialized = false
  readonly activePorts = new Map<number, string>()
  closed = false
  opened = false
  host: Window
  project = ''
  closing: Promise<void> | undefined

  private readonly window: Window
  private readonly bridge: RuntimeBridge
  private readonly clock: RuntimeClock
  private readonly randomId: () => string
  private readonly projectDirectory: ProjectDirectoryGate
  private readonly events = new Emitter<RuntimeEvents>('runtime')
  /** What "boot" was asked with (once asked), for the readers that join this session. */
  private bootRequest: ReaderBoot | undefined
  private readonly processes = new Map<string, ProcessRecord>()
  private fileListener: FileListener | undefined
  private unsubscribe: (() => void) | undefined
  private readonly onPageHide = () => {
    void this.teardown()
  }
  /** Aborted by the teardown: whatever the opening waits for (the projects-root dialog) ends. */
  private readonly ending = new AbortController()

  constructor(options: RuntimeOptions = {}) {
    this.window = options.window ?? window
    this.host = topWindow(this.window)
    this.bridge = options.bridge ?? getBridgeClient(this.window)
    this.clock = options.clock ?? systemClock
    this.randomId = options.randomId ?? (() => globalThis.crypto.randomUUID())
    this.projectDirectory = options.projectDirectory ?? ensureProjectDirectory
    this.session = this.randomId()
  }

  /**
   * The ready runtime of `key`: the one this document already booted, or a new one. Fails with
   * kOpenElsewhere while another live document holds the key, and with the failure of the boot.
   */
  static async boot(
    project: string,
    title: string,
    agentSession?: string,
    key: string = project,
    includeEnvironment = true,
    options: RuntimeOptions = {},
  ): Promise<ProjectRuntime> {
    const self = options.window ?? window
    const host = topWindow(self)
    const bridge = options.bridge ?? getBridgeClient(self)
    const registry = runtimeRegistry(host)
    for (;;) {
      const entry = registry.get(key)
      if (!entry) break
      if (isOwnerAlive(entry, host) && !entry.runtime.closed) {
        if (entry.document === self.document) return entry.ready
        throw fail(kOpenElsewhere)
      }
      try {
        await bridge.closeSession(entry.session)
      } catch (error) {
        report('closing a stale runtime session failed', error)
      }
      if (registry.get(key) === entry) registry.delete(key)
      if (!registry.has(key)) break
    }
    const runtime = new ProjectRuntime({ ...options, window: self, bridge })
    runtime.project = key
    const signal = options.signal
    const stop = () => void runtime.teardown()
    if (signal?.aborted) stop()
    else signal?.addEventListener('abort', stop, { once: true })
    const entry: RegistryEntry = {
      session: runtime.session,
      runtime,
      owner: self,
      document: self.document,
      ready: Promise.resolve(runtime),
    }
    registry.set(key, entry)
    entry.ready = runtime.open(project, title, host, agentSession, key, includeEnvironment).then(
      () => runtime,
      (error: unknown) => {
        if (registry.get(key) === entry) registry.delete(key)
        throw error
      },
    )
    const opened = () => signal?.removeEventListener('abort', stop)
    entry.ready.then(opened, opened)
    return entry.ready
  }

  /** Subscribes, asks for the projects root when needed, boots and waits for the root's initialisation. */
  async open(
    project: string,
    title: string,
    host: Window,
    agentSession: string | undefined,
    key: string,
    includeEnvironment: boolean,
  ): Promise<void> {
    this.host = host
    this.project = key
    try {
      this.unsubscribe = this.bridge.subscribe(
        this.session,
        (event) => this.receive(event),
        (error) => {
          this.emit('error', error)
          void this.teardown(false)
        },
        this.window,
      )
      this.window.addEventListener('pagehide', this.onPageHide)
      await this.bridge.ensureConnected()
      if (this.closed) throw fail(kProjectClosed)
      if (!agentSession) {
        await this.projectDirectory(host, this.bridge, this.ending.signal)
        if (this.closed) throw fail(kProjectClosed)
      }
      this.bootRequest = agentSession === undefined ? { project, title } : { project, title, agentSession }
      let answer = await this.call('boot', { project, title, agentSession, includeEnvironment })
      if (!isObject(answer)) answer = {}
      this.opened = true
      const answered = this.clock.now()
      while (answer.initializing === true && !this.closed) {
        if (this.clock.now() - answered > kPollLimitMs) throw fail(kStillInitializing)
        await this.sleep(kPollIntervalMs)
        if (this.closed) break
        const status = await this.call('initialization_status')
        if (isObject(status)) answer = { ...answer, ...status }
      }
      this.initialized = answer.initialized === true
      this.environment = isObject(answer.environment) ? answer.environment : undefined
      this.supportsExternalFileChanges = answer.externalFileChanges === true
      for (const entry of Array.isArray(answer.ports) ? answer.ports : []) {
        if (isObject(entry) && typeof entry.port === 'number') {
          this.port(entry.port, 'open', typeof entry.host === 'string' ? entry.host : undefined)
        }
      }
      // The teardown that closed it has sent the close, unless the connection was gone.
      if (this.closed) throw fail(kProjectClosed)
    } catch (error) {
      await this.teardown()
      throw error
    }
  }

  /**
   * Sends runtime action `action` (runtimeActions.ts) with what it reads for this session;
   * refused once closed (but "close").
   */
  call<A extends RuntimeActionName>(action: A, ...args: RuntimeCallArguments<A>): Promise<RuntimeActionAnswer<A>> {
    if (this.closed && action !== 'close') return Promise.reject(fail(kRequestDisconnected))
    const [data, signal] = args as [RuntimeActionRequest<A> | undefined, AbortSignal | undefined]
    // The answers of "read" and "read_external" are byte lists: they may arrive as bytes.
    const options = kByteActions.has(action) ? { byteList: true } : undefined
    const request = { action, data: { ...data, session: this.session } } as RuntimeRequest
    return this.bridge.call(Method.runtime, request, actionTimeout(action), signal, options) as Promise<RuntimeActionAnswer<A>>
  }

  /**
   * Starts opening `count` extra connections joined to this session that read its files beside
   * this one (see sessionReaders); none when the bridge client cannot make connections of its own.
   */
  openReaders(count: number): Array<Promise<SessionReader | null>> {
    const bridge = this.bridge
    const boot = this.bootRequest
    if (!this.opened || this.closed || !boot || !bridge.sibling) return []
    return openSessionReaders(count, boot, () => bridge.sibling!(), this.randomId)
  }

  async markInitialized(): Promise<void> {
    await this.call('initialized')
    this.initialized = true
  }

  currentTime(): Promise<Record<string, unknown>> {
    return this.call('clock')
  }

  readTextFile(path: string, offsetLine = 1, limitLines = 200): Promise<string> {
    return this.call('read_text', { path, offsetLine, limitLines })
  }

  readImages(paths: string[]): Promise<Array<{ path: string; mimeType: string; data: string }>> {
    return this.call('read_images', { paths })
  }

  externalFileChangeTarget(path: string, signal?: AbortSignal): Promise<string | null> {
    return this.call('file_change_target', { path }, signal)
  }

  editFile(path: string, oldText: string, newText: string, replaceAll = false, approvedPath?: string, signal?: AbortSignal): Promise<{ edited: true }> {
    return this.call('edit', { path, oldText, newText, replaceAll, approvedPath }, signal)
  }

  writeTextFile(path: string, content: string, append = false, approvedPath?: string, signal?: AbortSignal): Promise<true> {
    return this.call('write_text', { path, content, append, approvedPath }, signal)
  }

  listSshHosts(): Promise<Array<{ source: string; alias: string; label: string }>> {
    return this.call('list_ssh_hosts')
  }

  readonly fs = {
    readFile: async (path: string, encoding?: EncodingOption): Promise<Uint8Array | string> =>
      decodeRead(bytesFromAnswer(await this.call('read', { path })), encoding),
    readExternalFile: async (path: string, encoding?: EncodingOption): Promise<Uint8Array | string> =>
      decodeExternalRead(bytesFromAnswer(await this.call('read_external', { path })), encoding),
    writeFile: async (path: string, data: string | ArrayBuffer | ArrayBufferView | readonly number[]): Promise<void> => {
      await this.call('write', { path, bytes: Array.from(bytesToWrite(data)) })
    },
    mkdir: async (path: string): Promise<void> => {
      await this.call('mkdir', { path })
    },
    rm: async (path: string): Promise<void> => {
      await this.call('remove', { path })
    },
    rename: async (path: string, destination: string): Promise<void> => {
      await this.call('rename', { path, destination })
    },
    readdir: async (path: string, options: { withFileTypes?: boolean } = {}): Promise<string[] | DirectoryEntry[]> => {
      const answer = await this.call('readdir', { path })
      const entries = (Array.isArray(answer) ? answer : []).filter(isObject)
      if (!options.withFileTypes) return entries.map((entry) => String(entry.name))
      return entries.map((entry) => ({
        name: String(entry.name),
        isDirectory: () => entry.directory === true,
        isFile: () => entry.file === true,
        isSymbolicLink: () => entry.symlink === true,
      }))
    },
  }

  readonly internal = {
    /**
     * Watches the root: `listener` gets every batch of changes until the returned function
     * stops the watch. A newer watch of this session replaces the older one on the host.
     */
    watchPaths: async (options: WatchOptions, listener: FileListener): Promise<() => void> => {
      this.fileListener = listener
      try {
        await this.call('watch', {
          excludes: options.desktopExcludes ?? kDefaultExcludes,
          includeContent: options.includeContent !== false,
        })
      } catch (error) {
        if (this.fileListener === listener) this.fileListener = undefined
        throw error
      }
      return () => {
        if (this.fileListener === listener) this.fileListener = undefined
        if (this.closed) return
        this.call('unwatch').catch((error: unknown) => report('stopping a file watch failed', error))
      }
    },
    createFolder: (path: string) => this.fs.mkdir(path),
    writeFile: (path: string, data: string | ArrayBuffer | ArrayBufferView | readonly number[]) => this.fs.writeFile(path, data),
    fileSearch: (): Promise<never> => Promise.reject(new Error(kUseFileSearch)),
    textSearch: (): Promise<never> => Promise.reject(new Error(kUseTextSearch)),
  }

  /** Creates `tree` under `mountPoint`, folders before their content. */
  async mount(tree: MountTree, options: { mountPoint?: string } = {}): Promise<void> {
    const folder = options.mountPoint ?? kWorkdir
    for (const [name, value] of Object.entries(tree)) {
      const path = joinPath(folder, name)
      const entry: unknown = value
      if (isObject(entry) && isObject(entry.directory)) {
        await this.fs.mkdir(path)
        await this.mount(entry.directory as MountTree, { mountPoint: path })
      } else if (isObject(entry) && isObject(entry.file) && 'contents' in entry.file) {
        await this.fs.writeFile(path, entry.file.contents as string | Uint8Array)
      } else {
        throw fail(kNoSymlinkImport)
      }
    }
  }

  /**
   * Starts `command` in a terminal of the session. The process is known before the request
   * goes out, so output that arrives ahead of the answer is kept.
   */
  async spawn(command: string, args: string[] = [], options?: SpawnOptions): Promise<RuntimeProcess> {
    if (this.closed) throw fail(kRuntimeClosed)
    const id = this.randomId()
    let controller: ReadableStreamDefaultController<string> | undefined
    const output = new ReadableStream<string>({
      start(c) {
        controller = c
      },
    })
    let resolveExit!: (code: number) => void
    const exit = new Promise<number>((resolve) => {
      resolveExit = resolve
    })
    const record: ProcessRecord = {
      controller,
      output,
      resolveExit,
      decoder: new TextDecoder('utf-8'),
      pending: '',
      ports: new Map(),
      ssh: Boolean(options?.ssh),
    }
    this.processes.set(id, record)
    try {
      await this.call(options?.ssh ? 'spawn_ssh' : 'spawn', { id, command, args, options: options ?? {}, ssh: options?.ssh })
    } catch (error) {
      if (this.processes.get(id) === record) this.processes.delete(id)
      this.endRecord(record, 1)
      throw error
    }
    const runtime = this
    return {
      id,
      output,
      exit,
      stdout: closedStream(),
      stderr: closedStream(),
      input: new WritableStream<string>({
        write(chunk) {
          return runtime.call('input', { id, text: String(chunk) }).then(() => undefined)
        },
      }),
      kill: async () => {
        if (this.closed) return
        await this.call('kill', { id }).catch((error: unknown) => report('ending a process failed', error))
      },
      resize: async (size) => {
        if (this.closed) return
        await this.call('resize', { id, rows: size.rows, cols: size.cols }).catch((error: unknown) => report('resizing a terminal failed', error))
      },
    }
  }

  /** Adds a listener of `event`; answers the function that removes it. */
  on<K extends RuntimeEventName>(event: K, callback: EventListener<RuntimeEvents, K>): () => void {
    return this.events.on(event, callback)
  }

  /** Handles one event of this session from the bridge. */
  receive(event: unknown): void {
    if (!isObject(event)) return
    switch (event.type) {
      case 'port':
        if (typeof event.port === 'number' && typeof event.state === 'string') {
          this.port(event.port, event.state as PortState, typeof event.host === 'string' ? event.host : undefined)
        }
        return
      case 'files':
        this.files(event.events)
        return
      case 'status':
        this.emit('status', event.message)
        return
      case 'output':
        this.output(event.id, event.bytes)
        return
      case 'exit':
        this.exited(event.id, event.code)
        return
    }
  }

  /** Applies a port opening or closing; repeats of the current state are ignored. */
  port(port: number, state: PortState, host = '127.0.0.1'): void {
    const current = this.activePorts.get(port)
    if (state === 'open') {
      if (current === host) return
      this.activePorts.set(port, host)
    } else if (state === 'close') {
      if (current === undefined) return
      this.activePorts.delete(port)
    } else {
      return
    }
    const url = `http://${host}:${port}`
    this.emit('port', port, state, url)
    if (state === 'open') this.emit('server-ready', port, url)
  }

  /**
   * Ends this runtime once: closes the host session when it was asked for and `closeSession`
   * is set, ends every process stream, resolves every pending exit with 1 and leaves the
   * registry. Answers the close.
   */
  teardown(closeSession = true): Promise<void> {
    if (this.closing) return this.closing
    this.closed = true
    this.ending.abort()
    try {
      this.window.removeEventListener('pagehide', this.onPageHide)
    } catch {
      // A window that went away takes its listeners with it.
    }
    this.unsubscribe?.()
    this.unsubscribe = undefined
    for (const record of this.processes.values()) this.endRecord(record, 1)
    this.processes.clear()
    this.events.clear()
    this.fileListener = undefined
    const close =
      closeSession && (this.opened || this.bootRequest !== undefined)
        ? this.bridge.closeSession(this.session).catch((error: unknown) => report('closing a runtime session failed', error))
        : Promise.resolve()
    this.closing = close.then(() => {
      const registry = runtimeRegistry(this.host)
      const entry = this.project ? registry.get(this.project) : undefined
      if (entry?.runtime === this) registry.delete(this.project)
    })
    return this.closing
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.clock.setTimeout(resolve, ms))
  }

  private emit<K extends RuntimeEventName>(event: K, ...args: RuntimeEvents[K]): void {
    this.events.emit(event, ...args)
  }

  private files(events: unknown): void {
    const listener = this.fileListener
    if (!listener || !Array.isArray(events)) return
    const batch = events.filter(isObject).map((event) => {
      const out = { ...event } as unknown as FileEvent
      if (event.buffer !== undefined && event.buffer !== null) {
        try {
          out.buffer = bytesFromAnswer(event.buffer)
        } catch {
          delete out.buffer
        }
      }
      return out
    })
    try {
      listener(batch)
    } catch (error) {
      report('file listener failed', error)
    }
  }

  private output(id: unknown, bytes: unknown): void {
    const record = typeof id === 'string' ? this.processes.get(id) : undefined
    if (!record) return
    let chunk: Uint8Array
    try {
      chunk = bytesFromAnswer(bytes)
    } catch {
      return
    }
    const text = record.pending + record.decoder.decode(chunk, { stream: true })
    record.pending = ''
    if (record.ssh) {
      this.enqueue(record, text)
      return
    }
    const scanned = scanOutput(text)
    for (const marker of scanned.markers) {
      if (marker.state === 'open') record.ports.set(marker.port, marker.host)
      else record.ports.delete(marker.port)
      this.port(marker.port, marker.state, marker.host)
    }
    record.pending = scanned.pending
    this.enqueue(record, scanned.output)
  }

  private exited(id: unknown, code: unknown): void {
    const record = typeof id === 'string' ? this.processes.get(id) : undefined
    if (!record || typeof id !== 'string') return
    this.processes.delete(id)
    this.enqueue(record, record.pending + record.decoder.decode())
    record.pending = ''
    for (const [port, host] of record.ports) this.port(port, 'close', host)
    record.ports.clear()
    this.endRecord(record, typeof code === 'number' ? code : 1)
  }

  private enqueue(record: ProcessRecord, text: string): void {
    if (text === '' || !record.controller) return
    try {
      record.controller.enqueue(text)
    } catch {
      // The reader cancelled the stream.
    }
  }

  private endRecord(record: ProcessRecord, code: number): void {
    try {
      record.controller?.close()
    } catch {
      // Already closed or cancelled.
    }
    record.controller = undefined
    record.resolveExit(code)
  }
}

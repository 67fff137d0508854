// The page's client of one runtime session on the host: its start (the registry on the top
// window through which one document at a time uses a runtime key, the projects-root gate,
// "boot"), the session's events and teardown. Its jobs are parts of their own, reached through
// it: the files (runtimeFiles.ts), the processes (runtimeProcesses.ts) and the ports
// (runtimePorts.ts); the wire and its time-outs are runtimeCall.ts's.

import { getBridgeClient, topWindow } from '../bridge/client'
import { translate } from '../i18n'
import { Emitter, type EventListener } from './emitter'
import type { PortState } from './portMarkers'
import { openSessionReaders, type ReaderBoot, type SessionReader } from './sessionReaders'
import { ensureProjectDirectory, type ProjectDirectoryGate } from './projectDirectory'
import { kProjectClosed, kRequestDisconnected } from './texts'
import {
  RuntimeAction,
  RuntimeActionTraits,
  type RuntimeActionAnswer,
  type RuntimeActionName,
  type RuntimeActionRequest,
} from '../bridge/runtimeActions'
import { sendAction, systemClock, type RuntimeBridge, type RuntimeCallArguments, type RuntimeClock } from './runtimeCall'
import { claimKey, leaveRegistry, registerOpening, registryOf, type RegistryEntry as AnyRegistryEntry } from './runtimeRegistry'
import { awaitInitialization, type RuntimeEnvironment } from './sessionStart'
import { RuntimeFiles, kWorkdir, type MountTree } from './runtimeFiles'
import { RuntimeProcesses, type RuntimeProcess, type SpawnOptions } from './runtimeProcesses'
import { RuntimePorts } from './runtimePorts'

export type { BootAnswer } from '../bridge/runtimeActions'
export {
  actionTimeout,
  kActionTimeoutMs,
  kBootTimeoutMs,
  kWriteTimeoutMs,
  type RuntimeBridge,
  type RuntimeCallArguments,
  type RuntimeClock,
} from './runtimeCall'
export { isMap, isOwnerAlive } from './runtimeRegistry'
export { kPollIntervalMs, kPollLimitMs, type RuntimeEnvironment } from './sessionStart'
export {
  kDefaultExcludes,
  kWorkdir,
  type DirectoryEntry,
  type FileEvent,
  type FileEventType,
  type FileListener,
  type MountEntry,
  type MountTree,
  type WatchOptions,
} from './runtimeFiles'
export type { RuntimeProcess, SpawnOptions } from './runtimeProcesses'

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

export type RegistryEntry = AnyRegistryEntry<ProjectRuntime>
export type RuntimeRegistry = Map<string, RegistryEntry>

/** The runtime registry of `host`, created on first use. */
export function runtimeRegistry(host: Window): RuntimeRegistry {
  return registryOf<ProjectRuntime>(host)
}

/** The events of a runtime session and what their listeners receive. */
export type RuntimeEvents = {
  port: [port: number, state: PortState, url: string]
  'server-ready': [port: number, url: string]
  status: [message: unknown]
  error: [error: unknown]
}
export type RuntimeEventName = keyof RuntimeEvents

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function fail(text: string): Error {
  return new Error(translate(text))
}

export class ProjectRuntime {
  readonly session: string
  readonly workdir = kWorkdir
  environment: RuntimeEnvironment | undefined
  supportsExternalFileChanges = false
  initialized = false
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
  private readonly ports = new RuntimePorts((port, state, url) => {
    this.events.emit('port', port, state, url)
    if (state === 'open') this.events.emit('server-ready', port, url)
  })
  private readonly files = new RuntimeFiles(
    (action, ...args) => this.call(action, ...args),
    () => this.closed,
  )
  private readonly processes: RuntimeProcesses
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
    this.processes = new RuntimeProcesses({
      call: (action, ...args) => this.call(action, ...args),
      closed: () => this.closed,
      randomId: this.randomId,
      port: (port, state, host) => this.port(port, state, host),
    })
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
    return claimKey(registry, key, self, host, (session) => bridge.closeSession(session), () => {
      const runtime = new ProjectRuntime({ ...options, window: self, bridge })
      runtime.project = key
      const open = () => runtime.open(project, title, host, agentSession, key, includeEnvironment)
      return registerOpening(registry, key, runtime, self, open, options.signal)
    })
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
          this.events.emit('error', error)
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
      const boot = await this.call(RuntimeAction.boot, { project, title, agentSession, includeEnvironment })
      this.opened = true
      const started = await awaitInitialization(boot, () => this.call(RuntimeAction.initializationStatus), this.clock, () => this.closed)
      this.initialized = started.initialized
      this.environment = started.environment
      this.supportsExternalFileChanges = started.externalFileChanges
      this.ports.openListed(started.ports)
      // The teardown that closed it has sent the close, unless the connection was gone.
      if (this.closed) throw fail(kProjectClosed)
    } catch (error) {
      await this.teardown()
      throw error
    }
  }

  /**
   * Sends runtime action `action` (runtimeActions.ts) with what it reads for this session;
   * once closed, only an action that closes the client goes out.
   */
  call<A extends RuntimeActionName>(action: A, ...args: RuntimeCallArguments<A>): Promise<RuntimeActionAnswer<A>> {
    if (this.closed && !RuntimeActionTraits[action].closes) return Promise.reject(fail(kRequestDisconnected))
    const [data, signal] = args as [RuntimeActionRequest<A> | undefined, AbortSignal | undefined]
    return sendAction(this.bridge, this.session, action, data, signal)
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
    await this.call(RuntimeAction.initialized)
    this.initialized = true
  }

  currentTime(): Promise<Record<string, unknown>> {
    return this.call(RuntimeAction.clock)
  }

  listSshHosts(): Promise<Array<{ source: string; alias: string; label: string }>> {
    return this.call(RuntimeAction.listSshHosts)
  }

  // Files (runtimeFiles.ts).
  readonly fs = this.files.fs
  readonly internal = this.files.internal

  readTextFile(path: string, offsetLine?: number, limitLines?: number): Promise<string> {
    return this.files.readTextFile(path, offsetLine, limitLines)
  }

  readImages(paths: string[]): Promise<Array<{ path: string; mimeType: string; data: string }>> {
    return this.files.readImages(paths)
  }

  externalFileChangeTarget(path: string, signal?: AbortSignal): Promise<string | null> {
    return this.files.externalFileChangeTarget(path, signal)
  }

  editFile(path: string, oldText: string, newText: string, replaceAll?: boolean, approvedPath?: string, signal?: AbortSignal): Promise<{ edited: true }> {
    return this.files.editFile(path, oldText, newText, replaceAll, approvedPath, signal)
  }

  writeTextFile(path: string, content: string, append?: boolean, approvedPath?: string, signal?: AbortSignal): Promise<true> {
    return this.files.writeTextFile(path, content, append, approvedPath, signal)
  }

  /** Creates `tree` under `mountPoint` (the root when absent), folders before their content. */
  mount(tree: MountTree, options?: { mountPoint?: string }): Promise<void> {
    return this.files.mount(tree, options)
  }

  // Processes (runtimeProcesses.ts).

  /**
   * Starts `command` in a terminal of the session. The process is known before the request
   * goes out, so output that arrives ahead of the answer is kept.
   */
  spawn(command: string, args?: string[], options?: SpawnOptions): Promise<RuntimeProcess> {
    return this.processes.spawn(command, args, options)
  }

  // Ports (runtimePorts.ts).

  /** Port → the host it is open on. */
  get activePorts(): ReadonlyMap<number, string> {
    return this.ports.active
  }

  /** Applies a port opening or closing; repeats of the current state are ignored. */
  port(port: number, state: PortState, host?: string): void {
    this.ports.apply(port, state, host)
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
        this.ports.applyEvent(event)
        return
      case 'files':
        this.files.deliver(event.events)
        return
      case 'status':
        this.events.emit('status', event.message)
        return
      case 'output':
        this.processes.output(event.id, event.bytes)
        return
      case 'exit':
        this.processes.exited(event.id, event.code)
        return
    }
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
    this.processes.endAll()
    this.events.clear()
    this.files.stop()
    const close =
      closeSession && (this.opened || this.bootRequest !== undefined)
        ? this.bridge.closeSession(this.session).catch((error: unknown) => console.error('closing a runtime session failed', error))
        : Promise.resolve()
    this.closing = close.then(() => leaveRegistry(this.host, this.project, this))
    return this.closing
  }
}

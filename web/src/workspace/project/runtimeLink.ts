// The link of a project container to its runtime session: one start at a time, the runtime's
// state as the panel shows it, the ports it reports, and a retry after a failure.

import { ProjectRuntime } from '../../runtime/projectRuntime'
import type { DirectoryEntry, FileEvent, MountTree, RuntimeEvents, RuntimeProcess, SpawnOptions, WatchOptions } from '../../runtime/projectRuntime'
import type { EncodingOption } from '../../runtime/encoding'
import type { SessionReader } from '../../runtime/sessionReaders'
import type { EventListener } from '../../runtime/emitter'
import { translate } from '../../i18n'
import { errorMessage } from '../../components/messages'
import { kBootFail, kMobileOnly, kProjectClosed, kRuntimeDropped, kRuntimeOffline } from '../texts'
import type { RuntimeState } from './events'
import { report, type ProjectState } from './state'

/** What the workspace uses of a runtime session. */
export interface WorkspaceRuntime {
  readonly workdir: string
  initialized: boolean
  readonly activePorts: ReadonlyMap<number, string>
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
  /** Starts opening extra connections that read the session's files beside this one (null: not opened). */
  openReaders?(count: number): Array<Promise<SessionReader | null>>
  mount(tree: MountTree, options?: { mountPoint?: string }): Promise<void>
  on<K extends keyof RuntimeEvents>(event: K, callback: EventListener<RuntimeEvents, K>): () => void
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

export const defaultBoot: BootRuntime = (project, title, agentSession, key, includeEnvironment, signal) =>
  ProjectRuntime.boot(project, title, agentSession, key, includeEnvironment, { signal })

/** What the container does around a start. */
export interface LinkSteps {
  /**
   * Brings the project up to date with a runtime just attached (and starts watching it); a
   * failure fails the start.
   */
  prepare(runtime: WorkspaceRuntime): Promise<void>
  /** The linked runtime goes away. */
  detached(): void
  /** A retry starts over with a new runtime. */
  retrying(): void
}

export class RuntimeLink {
  state: RuntimeState = 'connecting'
  error = ''
  runtime: WorkspaceRuntime | null = null
  starting: Promise<WorkspaceRuntime> | null = null
  readonly activePorts = new Map<number, string>()

  private runtimeOff: Array<() => void> = []
  /** Ends a boot in progress (and the projects-root dialog it waits for) when the container goes. */
  private readonly ending = new AbortController()

  constructor(
    private readonly project: ProjectState,
    private readonly boot: BootRuntime,
    private readonly mobile: boolean,
    private readonly cacheLoaded: Promise<void>,
    private readonly steps: LinkSteps,
  ) {}

  private setState(state: RuntimeState): void {
    this.state = state
    this.project.events.emit('state', state)
  }

  start(): Promise<WorkspaceRuntime> {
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
    const project = this.project
    this.error = ''
    this.forgetPorts()
    this.setState('connecting')
    let runtime: WorkspaceRuntime | null = null
    try {
      await this.cacheLoaded.catch(() => undefined)
      if (project.destroyed) throw new Error(translate(kProjectClosed))
      if (this.mobile) throw new Error(translate(kMobileOnly))
      const key = project.agentSession ? `${project.projectName}:codebody` : project.projectName
      runtime = await this.boot(project.projectName, project.projectTitle, project.agentSession, key, false, this.ending.signal)
      if (project.destroyed) throw new Error(translate(kProjectClosed))
      this.attach(runtime)
      await this.steps.prepare(runtime)
      if (this.runtime !== runtime) throw new Error(this.error || translate(kRuntimeDropped))
      this.setState('ready')
      for (const [port, host] of runtime.activePorts) this.onPort(port, 'open', `http://${host}:${port}`)
      return runtime
    } catch (error) {
      if (runtime) {
        if (this.runtime === runtime) this.detach()
        runtime.teardown().catch((failure: unknown) => report('closing the runtime failed', failure))
      }
      this.error = errorMessage(error)
      this.setState('offline')
      throw error
    }
  }

  private attach(runtime: WorkspaceRuntime): void {
    const events = this.project.events
    this.runtime = runtime
    this.runtimeOff = [
      runtime.on('port', (port, state, url) => this.onPort(port, state, url)),
      runtime.on('server-ready', (...args) => events.emit('server-ready', ...args)),
      runtime.on('error', (error) => {
        if (this.runtime !== runtime) return
        this.detach()
        this.error = errorMessage(error)
        this.setState('offline')
        events.emit('error', error)
      }),
    ]
  }

  /**
   * The runtime goes away, and with it what it reported: each of its ports is closed for the
   * listeners (a runtime that comes back reports those still open).
   */
  private detach(): void {
    for (const off of this.runtimeOff) off()
    this.runtimeOff = []
    this.steps.detached()
    this.runtime = null
    this.forgetPorts()
  }

  private forgetPorts(): void {
    for (const [port, url] of [...this.activePorts]) this.onPort(port, 'close', url)
  }

  private onPort(port: number, state: 'open' | 'close', url: string): void {
    if (state === 'open') this.activePorts.set(port, url)
    else this.activePorts.delete(port)
    this.project.events.emit('port', port, state, url)
  }

  retry(): Promise<WorkspaceRuntime> {
    if (this.starting) return this.starting
    if (this.runtime && this.state === 'ready') return Promise.resolve(this.runtime)
    const old = this.runtime
    this.detach()
    this.steps.retrying()
    old?.teardown().catch((error: unknown) => report('closing the runtime failed', error))
    return this.start()
  }

  /** The ready runtime; fails with the last failure's text when offline. */
  whenReady(): Promise<WorkspaceRuntime> {
    if (this.project.destroyed) return Promise.reject(new Error(translate(kProjectClosed)))
    if (this.runtime && this.state === 'ready') return Promise.resolve(this.runtime)
    if (this.starting) return this.starting
    if (this.state === 'offline') return Promise.reject(new Error(this.error || translate(kRuntimeOffline)))
    return this.start()
  }

  spawn(command: string, args: string[] = [], options?: SpawnOptions): Promise<RuntimeProcess> {
    const runtime = this.ready()
    if (!runtime) return Promise.reject(new Error(kBootFail))
    return runtime.spawn(command, args, options)
  }

  /** The runtime when ready, else null. */
  ready(): WorkspaceRuntime | null {
    return this.state === 'ready' ? this.runtime : null
  }

  /** Waits for a start in progress; answers the runtime, or null to carry on with the cache. */
  async settledRuntime(): Promise<WorkspaceRuntime | null> {
    if (this.starting) await this.starting.catch(() => undefined)
    return this.ready()
  }

  /** Ends a start in progress and unlinks the runtime; answers it for the caller to close. */
  end(): WorkspaceRuntime | null {
    this.ending.abort()
    const runtime = this.runtime
    this.detach()
    return runtime
  }
}

// The terminals of one project's workspace panel: local shells and SSH terminals in
// pseudo-terminals on the host, and single commands run in a terminal one after the other.

import type { RuntimeProcess, SpawnOptions } from '../../runtime/projectRuntime'
import type { EmulatorFactory, TerminalEmulator } from './emulator'
import { cleanSpinner, namesNpm } from './spinner'

import { kProjectClosed } from '../../runtime/texts'
export { kProjectClosed }
export const kLocalTerminalRequired = 'Project commands require a local terminal'
export const kInputFailed = '终端输入失败'
const kHideCursor = '\x1b[?25l'
const kShowCursor = '\x1b[?25h'
import { kTerminalNotFound } from '../texts'
export { kTerminalNotFound }

/** An SSH destination as the host lists it (list_ssh_hosts). */
export interface SshHost {
  source: string
  alias: string
  label?: string
}

/** What the manager needs of the runtime (`ProjectRuntime`). */
export interface TerminalRuntime {
  spawn(command: string, args?: string[], options?: SpawnOptions): Promise<RuntimeProcess>
  listSshHosts(): Promise<SshHost[]>
}

export interface WorkspaceTerminal {
  id: string
  name: string
  ssh?: SshHost
  active: boolean
  executing: boolean
  terminal: TerminalEmulator
  element?: HTMLElement
  resizeObserver?: ResizeObserver
  process?: RuntimeProcess
  /** The shell's input while it runs. */
  shellInput?: WritableStreamDefaultWriter<string>
  /** Set once the shell has ended: its exit code when the host reported one. */
  ended?: { code?: number }
  queuePromise: Promise<unknown>
  commandProcess?: RuntimeProcess
  commandInput?: WritableStreamDefaultWriter<string>
  kill?: () => void
}

export interface ExecuteOptions {
  showCommand?: boolean
  exceptionExit?: boolean
  signal?: AbortSignal
}

export interface TerminalsOptions {
  /** Makes the emulator of a new terminal (the page gives `createXtermEmulator`). */
  emulator: EmulatorFactory
  /** Runs layout work; the next animation frame in the page. */
  frame?: (work: () => void) => void
  windows?: boolean
  now?: () => number
  random?: () => number
  log?: (text: string, error: unknown) => void
}

function fail(text: string): Error {
  return new Error(text)
}

function isWindows(): boolean {
  return typeof navigator !== 'undefined' && /Windows/i.test(navigator.userAgent)
}

/** Writes every chunk of `stream` to `write` until the stream ends. */
async function pump(stream: ReadableStream<string>, write: (text: string) => void): Promise<void> {
  const reader = stream.getReader()
  try {
    for (;;) {
      const { done, value } = await reader.read()
      if (done) return
      if (value) write(value)
    }
  } catch {
    // The stream ends with the process or the runtime; nothing is left to write.
  } finally {
    reader.releaseLock()
  }
}

export class ProjectTerminals {
  /** One manager per project name. */
  static readonly terminals = new Map<string, ProjectTerminals>()

  /** The manager of `project`, created on first use. */
  static of(project: string, runtime: () => TerminalRuntime | undefined, options: TerminalsOptions): ProjectTerminals {
    let manager = ProjectTerminals.terminals.get(project)
    if (!manager) {
      manager = new ProjectTerminals(runtime, options)
      ProjectTerminals.terminals.set(project, manager)
    }
    return manager
  }

  readonly list: WorkspaceTerminal[] = []
  generation = 0
  private readonly emulator: EmulatorFactory
  private readonly frame: (work: () => void) => void
  private readonly windows: boolean
  private readonly now: () => number
  private readonly random: () => number
  private readonly log: (text: string, error: unknown) => void
  private readonly listeners = new Set<() => void>()
  /** Terminal id → whether the pending layout also focuses it. */
  private readonly layoutPending = new Map<string, boolean>()

  constructor(private readonly runtime: () => TerminalRuntime | undefined, options: TerminalsOptions) {
    this.emulator = options.emulator
    this.frame = options.frame ?? ((work) => void requestAnimationFrame(() => work()))
    this.windows = options.windows ?? isWindows()
    this.now = options.now ?? Date.now
    this.random = options.random ?? Math.random
    this.log = options.log ?? ((text, error) => console.error(text, error))
  }

  /** Called after every change of the list, the active terminal or a command state. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  get active(): WorkspaceTerminal | undefined {
    return this.list.find((t) => t.active)
  }

  find(id: string): WorkspaceTerminal | undefined {
    return this.list.find((t) => t.id === id)
  }

  /**
   * Starts a shell (an SSH client for `ssh`) and appends its terminal as the active one. Fails
   * with the host's text, or kProjectClosed when the manager was destroyed meanwhile.
   */
  async createTerminal(name?: string, ssh?: SshHost): Promise<WorkspaceTerminal> {
    const runtime = this.runtime()
    if (!runtime) throw fail(kProjectClosed)
    const generation = this.generation
    const emulator = this.emulator()
    let process: RuntimeProcess
    try {
      process = await this.spawnShell(runtime, emulator, ssh)
    } catch (error) {
      emulator.dispose()
      throw error
    }
    if (generation !== this.generation) {
      void process.kill()
      emulator.dispose()
      throw fail(kProjectClosed)
    }
    const terminal: WorkspaceTerminal = {
      id: `term_${this.now()}_${this.random().toString(36).slice(2, 10)}`,
      name: ssh ? ssh.label || ssh.alias : name || `Terminal ${this.list.length + 1}`,
      ssh,
      active: false,
      executing: false,
      terminal: emulator,
      queuePromise: Promise.resolve(),
    }
    emulator.onData((data) => this.typed(terminal, data))
    emulator.onResize((size) => {
      if (!terminal.ended) void terminal.process?.resize({ rows: size.rows, cols: size.cols })
      void terminal.commandProcess?.resize({ rows: size.rows, cols: size.cols })
    })
    this.follow(terminal, process)
    this.list.push(terminal)
    this.activate(terminal.id)
    return terminal
  }

  /**
   * Starts the shell of an ended terminal again in the same tab, below its earlier output.
   * Fails with the host's text, kTerminalNotFound, or kProjectClosed when the manager was
   * destroyed or the terminal closed meanwhile; does nothing for a terminal still running.
   */
  async restartTerminal(id: string): Promise<void> {
    const terminal = this.find(id)
    if (!terminal) throw fail(kTerminalNotFound + id)
    if (!terminal.ended) return
    const runtime = this.runtime()
    if (!runtime) throw fail(kProjectClosed)
    const generation = this.generation
    const process = await this.spawnShell(runtime, terminal.terminal, terminal.ssh)
    if (generation !== this.generation || !this.list.includes(terminal) || !terminal.ended) {
      void process.kill()
      throw fail(kProjectClosed)
    }
    terminal.terminal.write(`${kShowCursor}\r\n`)
    this.follow(terminal, process)
    if (terminal.active) this.activate(terminal.id)
    else this.changed()
  }

  /** Activates the local terminal called `name`, or creates it. */
  async getOrCreateTerminal(name: string): Promise<WorkspaceTerminal> {
    const found = this.list.find((t) => t.name === name && !t.ssh)
    if (found) {
      this.activate(found.id)
      return found
    }
    return this.createTerminal(name)
  }

  activate(id: string): void {
    const target = this.find(id)
    if (!target) return
    for (const t of this.list) t.active = t === target
    this.layout(target, true)
    this.changed()
  }

  /** Shows terminal `id` in `element` and refits it whenever the element's size changes. */
  attach(id: string, element: HTMLElement): void {
    const terminal = this.find(id)
    if (!terminal || terminal.element === element) return
    terminal.element = element
    terminal.terminal.open(element)
    if (typeof ResizeObserver !== 'undefined') {
      terminal.resizeObserver?.disconnect()
      terminal.resizeObserver = new ResizeObserver(() => this.layout(terminal, false))
      terminal.resizeObserver.observe(element)
    }
    this.layout(terminal, terminal.active)
  }

  clear(id?: string): void {
    const terminal = id ? this.find(id) : this.active
    terminal?.terminal.clear()
  }

  /**
   * Runs `command` in terminal `id` after the commands queued before it. Answers the exit
   * code; with exceptionExit a non-zero exit fails "<command> failed with exit code <code>".
   */
  executeCommand(id: string, command: string, options: ExecuteOptions = {}): Promise<number> {
    const terminal = this.find(id)
    if (!terminal) return Promise.reject(fail(kTerminalNotFound + id))
    if (terminal.ssh) return Promise.reject(fail(kLocalTerminalRequired))
    const run = terminal.queuePromise.catch(() => undefined).then(() => this.run(terminal, command, options))
    terminal.queuePromise = run.catch(() => undefined)
    return run
  }

  /** Kills the terminal's command and shell and removes it; the first terminal becomes active if it was. */
  closeTerminal(id: string): void {
    const index = this.list.findIndex((t) => t.id === id)
    if (index < 0) return
    const [terminal] = this.list.splice(index, 1)
    this.dispose(terminal!, true)
    if (terminal!.active && this.list.length > 0) this.activate(this.list[0]!.id)
    else this.changed()
  }

  /** Disposes every terminal; its processes are killed unless stopProcesses is false. */
  destroy({ stopProcesses = true }: { stopProcesses?: boolean } = {}): void {
    this.generation++
    const all = this.list.splice(0)
    for (const terminal of all) this.dispose(terminal, stopProcesses)
    this.changed()
  }

  /**
   * Leaves the table at once, so a panel mounted for the project from now on gets a new
   * manager, and is destroyed by `later` (the page's next animation frame).
   */
  release(project: string, options?: { stopProcesses?: boolean }, later: (work: () => void) => void = this.frame): void {
    if (ProjectTerminals.terminals.get(project) === this) ProjectTerminals.terminals.delete(project)
    later(() => this.destroy(options))
  }

  private async run(terminal: WorkspaceTerminal, command: string, options: ExecuteOptions): Promise<number> {
    const { showCommand = true, exceptionExit = true, signal } = options
    const runtime = this.runtime()
    if (!runtime || !this.list.includes(terminal)) throw fail(kProjectClosed)
    signal?.throwIfAborted()
    const emulator = terminal.terminal
    if (showCommand) emulator.write(`\x1b[90m$ ${command}\x1b[0m\r\n`)
    const [shell, flag] = this.windows ? ['cmd.exe', ['/D', '/Q', '/C']] : ['/bin/bash', ['-lc']]
    const onAbort = () => terminal.kill?.()
    try {
      const process = await runtime.spawn(shell, [...flag, command], {
        terminal: { cols: emulator.cols || 80, rows: emulator.rows || 15 },
        stderr: true,
        stdout: true,
        env: { npm_config_yes: true } as unknown as Record<string, string>,
      })
      terminal.executing = true
      terminal.commandProcess = process
      terminal.commandInput = process.input.getWriter()
      terminal.kill = () => void process.kill()
      this.changed()
      signal?.addEventListener('abort', onAbort, { once: true })
      if (signal?.aborted) onAbort()
      const clean = namesNpm(command)
      const output = pump(process.output, (text) => {
        const shown = clean ? cleanSpinner(text) : text
        if (shown) emulator.write(shown)
      })
      const code = await process.exit
      await output
      if (code !== 0 && exceptionExit) throw fail(`${command} failed with exit code ${code}`)
      return code
    } finally {
      signal?.removeEventListener('abort', onAbort)
      terminal.commandInput?.releaseLock()
      terminal.executing = false
      terminal.commandProcess = undefined
      terminal.commandInput = undefined
      terminal.kill = undefined
      this.changed()
    }
  }

  private spawnShell(runtime: TerminalRuntime, emulator: TerminalEmulator, ssh: SshHost | undefined): Promise<RuntimeProcess> {
    const command = this.windows ? 'cmd.exe' : '/bin/bash'
    const args = this.windows ? ['/Q'] : ['--noprofile', '--norc', '-i']
    return runtime.spawn(command, args, {
      interactiveShell: true,
      ssh,
      terminal: { cols: emulator.cols || 80, rows: emulator.rows || 15 },
    })
  }

  /** Makes `process` the terminal's shell: its output shown, typing sent to it, its end marked. */
  private follow(terminal: WorkspaceTerminal, process: RuntimeProcess): void {
    terminal.process = process
    terminal.ended = undefined
    terminal.shellInput = process.input.getWriter()
    void pump(process.output, (text) => terminal.terminal.write(text))
    void process.exitStatus.then((code) => {
      if (terminal.process !== process || !this.list.includes(terminal)) return
      terminal.shellInput?.releaseLock()
      terminal.shellInput = undefined
      terminal.ended = code === undefined ? {} : { code }
      // No cursor where nothing can be typed.
      terminal.terminal.write(kHideCursor)
      this.changed()
    })
  }

  private typed(terminal: WorkspaceTerminal, data: string): void {
    if (terminal.executing) {
      if (data.includes('\x03')) {
        terminal.kill?.()
        return
      }
      terminal.commandInput?.write(data).catch((error: unknown) => this.log(kInputFailed, error))
      return
    }
    // An ended shell takes no input: the panel offers to start it again.
    terminal.shellInput?.write(data).catch((error: unknown) => this.log(kInputFailed, error))
  }

  private layout(terminal: WorkspaceTerminal, focus: boolean): void {
    const pending = this.layoutPending.get(terminal.id)
    this.layoutPending.set(terminal.id, focus || pending === true)
    if (pending !== undefined) return
    this.frame(() => {
      focus = this.layoutPending.get(terminal.id) === true
      this.layoutPending.delete(terminal.id)
      if (!this.list.includes(terminal) || !terminal.active) return
      const element = terminal.element
      if (!element || element.clientWidth === 0 || element.clientHeight === 0) return
      terminal.terminal.fit()
      if (focus) terminal.terminal.focus()
    })
  }

  private dispose(terminal: WorkspaceTerminal, stopProcesses: boolean): void {
    terminal.resizeObserver?.disconnect()
    if (stopProcesses) {
      terminal.kill?.()
      if (!terminal.ended) void terminal.process?.kill()
    }
    terminal.terminal.dispose()
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener()
  }
}

// The processes of a runtime session: each started in a terminal of the session, its output a
// stream of text (port markers cut out and passed to the session's ports, SSH terminals' output
// passed on unchanged), its exit a promise; all of them ended when the session ends.

import { RuntimeAction } from '../bridge/runtimeActions'
import { translate } from '../i18n'
import { bytesFromAnswer } from './encoding'
import { scanOutput, type PortState } from './portMarkers'
import type { RuntimeCaller } from './runtimeCall'
import { kRuntimeClosed } from './texts'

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
  /** The exit code the host reported; undefined when it gave none, or when the runtime closed first. */
  readonly exitStatus: Promise<number | undefined>
  /** Closed at once: output and errors share `output`. */
  readonly stdout: ReadableStream<string>
  readonly stderr: ReadableStream<string>
  /** Each chunk written goes to the process as input. */
  readonly input: WritableStream<string>
  kill(): Promise<void>
  resize(size: { rows: number; cols: number }): Promise<void>
}

/** What the processes need of their session. */
export interface ProcessSession {
  call: RuntimeCaller
  closed(): boolean
  randomId(): string
  /** A port a process's output opened or closed (the session's `RuntimePorts.apply`). */
  port(port: number, state: PortState, host: string): void
}

interface ProcessRecord {
  controller: ReadableStreamDefaultController<string> | undefined
  resolveStatus(code: number | undefined): void
  decoder: TextDecoder
  pending: string
  /** The ports this process's markers opened, closed when it exits. */
  ports: Map<number, string>
  ssh: boolean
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

export class RuntimeProcesses {
  private readonly records = new Map<string, ProcessRecord>()

  constructor(private readonly session: ProcessSession) {}

  /**
   * Starts `command` in a terminal of the session. The process is known before the request
   * goes out, so output that arrives ahead of the answer is kept.
   */
  async spawn(command: string, args: string[] = [], options?: SpawnOptions): Promise<RuntimeProcess> {
    const session = this.session
    if (session.closed()) throw new Error(translate(kRuntimeClosed))
    const id = session.randomId()
    let controller: ReadableStreamDefaultController<string> | undefined
    const output = new ReadableStream<string>({
      start(c) {
        controller = c
      },
    })
    let resolveStatus!: (code: number | undefined) => void
    const exitStatus = new Promise<number | undefined>((resolve) => {
      resolveStatus = resolve
    })
    const exit = exitStatus.then((code) => code ?? 1)
    const record: ProcessRecord = {
      controller,
      resolveStatus,
      decoder: new TextDecoder('utf-8'),
      pending: '',
      ports: new Map(),
      ssh: Boolean(options?.ssh),
    }
    this.records.set(id, record)
    try {
      await session.call(options?.ssh ? RuntimeAction.spawnSsh : RuntimeAction.spawn, { id, command, args, options: options ?? {} })
    } catch (error) {
      if (this.records.get(id) === record) this.records.delete(id)
      this.end(record, undefined)
      throw error
    }
    return {
      id,
      output,
      exit,
      exitStatus,
      stdout: closedStream(),
      stderr: closedStream(),
      input: new WritableStream<string>({
        write(chunk) {
          return session.call(RuntimeAction.input, { id, text: String(chunk) }).then(() => undefined)
        },
      }),
      kill: async () => {
        if (session.closed()) return
        await session.call(RuntimeAction.kill, { id }).catch((error: unknown) => report('ending a process failed', error))
      },
      resize: async (size) => {
        if (session.closed()) return
        await session.call(RuntimeAction.resize, { id, rows: size.rows, cols: size.cols }).catch((error: unknown) => report('resizing a terminal failed', error))
      },
    }
  }

  /** Passes an "output" event's bytes on to the process's stream; nothing for an unknown process. */
  output(id: unknown, bytes: unknown): void {
    const record = typeof id === 'string' ? this.records.get(id) : undefined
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
      this.session.port(marker.port, marker.state, marker.host)
    }
    record.pending = scanned.pending
    this.enqueue(record, scanned.output)
  }

  /** Ends a process on its "exit" event: the rest of its output, its ports closed, its exit code (1 when none). */
  exited(id: unknown, code: unknown): void {
    const record = typeof id === 'string' ? this.records.get(id) : undefined
    if (!record || typeof id !== 'string') return
    this.records.delete(id)
    this.enqueue(record, record.pending + record.decoder.decode())
    record.pending = ''
    for (const [port, host] of record.ports) this.session.port(port, 'close', host)
    record.ports.clear()
    this.end(record, typeof code === 'number' ? code : undefined)
  }

  /** Ends every process's stream and resolves every pending exit with 1 (the session ended). */
  endAll(): void {
    for (const record of this.records.values()) this.end(record, undefined)
    this.records.clear()
  }

  private enqueue(record: ProcessRecord, text: string): void {
    if (text === '' || !record.controller) return
    try {
      record.controller.enqueue(text)
    } catch {
      // The reader cancelled the stream.
    }
  }

  /** Closes the output and settles the exit: `code` as reported, 1 for `exit` when there is none. */
  private end(record: ProcessRecord, code: number | undefined): void {
    try {
      record.controller?.close()
    } catch {
      // Already closed or cancelled.
    }
    record.controller = undefined
    record.resolveStatus(code)
  }
}

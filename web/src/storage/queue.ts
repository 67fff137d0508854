// SQLiteQueue: the page's write queue into the host's chat database. Operations are batched
// (a 4 ms start delay, at most 64 operations and about 1 MiB per batch, control operations
// alone), exactly one batch is in flight, and the first transport failure fails the queue for
// good, except a full disk: that fails the batch it met and the queue goes on, so writes work
// again once there is room (and the first batch of writes stored whole takes the banner down).
// It also answers the host's exit flush.
import { errorMessage } from '../components/messages'
import { Command } from '../host/commands'
import { invoke as hostInvoke, toArrayBuffer } from '../host/ipc'
import { isControl, kQuietKinds, kWriteKinds, type StorageKind, type StorageOperation } from './kinds'
import { formatData } from './sanitize'
import type { StorageAnswer } from './serializerCore'
import type { StorageSerializer } from './serializer'
import { kClosing, kCountMismatch, kOperationFailed } from './texts'

export const kStartDelayMs = 4
export const kMaxBatchOperations = 64
export const kMaxBatchBytes = 1_048_576
export const kDefaultOperationSize = 1024
export const kExitCancelledEvent = 'qvx-storage-exit-cancelled'

/** The size estimate of an operation: its record's non-empty "text" length, else 1024. */
export function operationSize(operation: StorageOperation): number {
  const record: unknown = 'record' in operation ? operation.record : undefined
  const text = record && typeof record === 'object' ? (record as { text?: unknown }).text : undefined
  return typeof text === 'string' && text.length > 0 ? text.length : kDefaultOperationSize
}

interface Entry {
  kind: StorageKind
  ticket: number
  size: number
  resolve(value: unknown): void
  reject(error: Error): void
}

export interface QueueOptions {
  serializer: StorageSerializer
  /** Where the exit hook and the exit-cancelled listener go: the top window. */
  target?: EventTarget & { __QVX_SQLITE_FLUSH__?: (generation: unknown) => Promise<void> }
  /** The migration, started at once; the first batch waits for it. */
  migrate?: (queue: SQLiteQueue) => Promise<void>
  /** Shows a failed save (the error banner). */
  report(error: Error): void
  /**
   * Takes the failure down again (the error banner): called once after a report, when a later
   * batch that changes records is stored whole. Never called once the queue has failed for good.
   */
  recover?(): void
  invoke?: <T>(cmd: string, args?: Record<string, unknown> | ArrayBuffer) => Promise<T>
}

// The host's texts for a batch refused because the disk is full (the database engine's, the
// system's): nothing of that batch took effect, and the next batch may fit.
const kFullDiskTexts = ['database or disk is full', '(os error 28)']

export function isFullDisk(error: unknown): boolean {
  const text = errorMessage(error)
  return kFullDiskTexts.some((full) => text.includes(full))
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorMessage(error))
}

export class SQLiteQueue {
  readonly pending: Entry[] = []
  readonly serializer: StorageSerializer
  running = false
  scheduled = false
  failure: Error | null = null
  closing = false
  exitAttempt = 0
  readonly ready: Promise<void>
  private readonly report: (error: Error) => void
  private readonly recover: () => void
  // A failure is shown and no batch of writes has been stored whole since.
  private shown = false
  private readonly invoke: <T>(cmd: string, args?: Record<string, unknown> | ArrayBuffer) => Promise<T>

  constructor(options: QueueOptions) {
    this.serializer = options.serializer
    this.report = (error) => {
      this.shown = true
      options.report(error)
    }
    this.recover = options.recover ?? (() => {})
    this.invoke = options.invoke ?? hostInvoke
    const target = options.target
    if (target) {
      target.__QVX_SQLITE_FLUSH__ = (generation) => this.flushForExit(generation)
      target.addEventListener(kExitCancelledEvent, () => {
        this.exitAttempt += 1
        this.closing = false
      })
    }
    this.ready = options.migrate ? options.migrate(this) : Promise.resolve()
    this.ready.catch((error) => this.report(asError(error)))
  }

  /**
   * Queues `operation` and answers its value. Refused at once while an exit flush runs
   * (kClosing) or once the queue has failed. The operation is copied now, so later changes
   * to the caller's objects do not reach the database. A failure is shown in the banner
   * unless an exit flush runs or the kind is one the settings card reports itself.
   */
  enqueue(operation: StorageOperation, pastClosing = false): Promise<unknown> {
    const kind = operation.kind
    if (this.closing && !pastClosing) return Promise.reject(new Error(kClosing))
    const result = new Promise<unknown>((resolve, reject) => {
      if (this.failure) throw this.failure
      const copy = formatData(operation)
      const ticket = this.serializer.capture(copy)
      this.pending.push({ kind, ticket, size: operationSize(copy), resolve, reject })
      this.schedule()
    })
    result.catch((error) => {
      // The queue's own failure was shown once when it happened.
      if (error === this.failure || this.closing || kQuietKinds.has(kind)) return
      this.report(asError(error))
    })
    return result
  }

  /**
   * Sends `operations` as one batch now, bypassing the queue (the migration's steps), and
   * answers the host's answers. Throws kCountMismatch when their number differs.
   */
  async direct(operations: StorageOperation[]): Promise<StorageAnswer[]> {
    const tickets = operations.map((operation) => this.serializer.capture(formatData(operation)))
    return this.send(tickets, operations.map((operation) => operation.kind))
  }

  private async send(tickets: number[], kinds: StorageKind[]): Promise<StorageAnswer[]> {
    const bytes = await this.serializer.encode(tickets)
    const answer = toArrayBuffer(await this.invoke(Command.storageBatchRaw, bytes))
    const answers = await this.serializer.decode(answer, kinds)
    if (!Array.isArray(answers) || answers.length !== tickets.length) throw new Error(kCountMismatch)
    return answers as StorageAnswer[]
  }

  private schedule(): void {
    if (this.scheduled || this.running) return
    this.scheduled = true
    setTimeout(() => {
      this.scheduled = false
      void this.pump()
    }, kStartDelayMs)
  }

  private takeBatch(): Entry[] {
    const first = this.pending.shift()!
    const batch = [first]
    let size = first.size
    while (this.pending.length > 0 && batch.length < kMaxBatchOperations) {
      const next = this.pending[0]!
      if (isControl(next.kind) || isControl(first.kind) || size > kMaxBatchBytes) break
      batch.push(this.pending.shift()!)
      size += next.size
    }
    return batch
  }

  private async pump(): Promise<void> {
    if (this.running) return
    this.running = true
    let batch: Entry[] = []
    try {
      await this.ready
      while (this.pending.length > 0) {
        batch = this.takeBatch()
        let answers: StorageAnswer[]
        try {
          answers = await this.send(
            batch.map((entry) => entry.ticket),
            batch.map((entry) => entry.kind),
          )
        } catch (error) {
          if (!isFullDisk(error)) throw error
          // Each caller fails (with the banner); later writes are tried as usual.
          const failure = asError(error)
          for (const entry of batch.splice(0)) entry.reject(failure)
          continue
        }
        batch.forEach((entry, index) => {
          const answer = answers[index]
          if (answer?.ok === true) entry.resolve(answer.value)
          else entry.reject(new Error(answer?.error || kOperationFailed))
        })
        this.recoverAfter(batch, answers)
        batch = []
      }
    } catch (error) {
      const failure = asError(error)
      this.failure = failure
      for (const entry of [...batch, ...this.pending.splice(0)]) entry.reject(failure)
      this.report(failure)
    } finally {
      this.running = false
    }
  }

  /** Takes a shown failure down when `batch` changed records and every operation was stored. */
  private recoverAfter(batch: Entry[], answers: StorageAnswer[]): void {
    if (!this.shown || this.failure) return
    if (!batch.some((entry) => kWriteKinds.has(entry.kind))) return
    if (!answers.every((answer) => answer?.ok === true)) return
    this.shown = false
    this.recover()
  }

  /**
   * The exit hook (`__QVX_SQLITE_FLUSH__`): writes everything queued and a "flush", then asks
   * the host to finish the exit with `generation` as it was given; on a failure it asks the
   * host to cancel. A call while a flush is in progress returns at once; after the
   * exit-cancelled event a flush still on its way calls neither command.
   */
  async flushForExit(generation: unknown): Promise<void> {
    if (this.closing) return
    const attempt = ++this.exitAttempt
    this.closing = true
    try {
      await this.enqueue({ kind: 'flush' }, true)
      if (attempt !== this.exitAttempt) return
      await this.invoke(Command.storageFinishExit, { generation })
    } catch (error) {
      if (attempt !== this.exitAttempt) return
      this.closing = false
      const failure = asError(error)
      this.report(failure)
      try {
        await this.invoke(Command.storageCancelExit, { message: failure.message, generation })
      } catch {
        // The host decides what the exit does next; nothing left to report here.
      }
    }
  }
}

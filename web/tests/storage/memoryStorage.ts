// Fakes at the storage client's borders: an in-memory host answering storage_batch_raw with raw
// bytes, and a worker running the serializer's own code in-process.
import { createSerializerCore, type WorkerRequest } from '../../src/storage/serializerCore'
import type { WorkerPort } from '../../src/storage/serializer'

type Operation = Record<string, any> & { kind: string }
type Answer = { ok: boolean; value: unknown; error: string | null }

/** A gate a test opens by hand: `wait()` resolves once `open()` was called. */
export class Gate {
  private release: () => void = () => {}
  private readonly opened: Promise<void>
  constructor() {
    this.opened = new Promise((resolve) => (this.release = resolve))
  }
  wait(): Promise<void> {
    return this.opened
  }
  open(): void {
    this.release()
  }
}

/**
 * The host side of storage_batch_raw over two maps of data texts. It records each batch's
 * operations; a test may refuse single operations, refuse the whole call, answer a wrong
 * number of replies, or hold batches at a gate.
 */
export class MemoryStorageHost {
  readonly tables = { session: new Map<string, string>(), chat: new Map<string, string>() }
  readonly batches: Operation[][] = []
  readonly migrated = new Set<string>()
  readonly staged = new Map<string, { session: string[]; chat: string[] }>()
  refuse: (operation: Operation) => string | null = () => null
  callError: string | null = null
  extraAnswers = 0
  gate: Gate | null = null
  /** Runs after a batch was recorded, before it is answered. */
  onBatch: (operations: Operation[]) => void | Promise<void> = () => {}

  kinds(): string[][] {
    return this.batches.map((batch) => batch.map((operation) => operation.kind))
  }

  async raw(body: unknown): Promise<ArrayBuffer> {
    if (Object.prototype.toString.call(body) !== '[object ArrayBuffer]') throw '存储请求包含无效的二进制数据'
    const { operations } = JSON.parse(new TextDecoder().decode(body as ArrayBuffer)) as { operations: Operation[] }
    this.batches.push(operations)
    await this.onBatch(operations)
    if (this.gate) await this.gate.wait()
    if (this.callError) throw this.callError
    const answers = operations.map((operation) => this.run(operation))
    for (let i = 0; i < this.extraAnswers; i++) answers.push({ ok: true, value: null, error: null })
    const bytes = new TextEncoder().encode(JSON.stringify(answers))
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer
  }

  private table(name: string): Map<string, string> {
    if (name !== 'session' && name !== 'chat') throw '未知的数据表'
    return this.tables[name]
  }

  private run(operation: Operation): Answer {
    const refused = this.refuse(operation)
    if (refused !== null) return { ok: false, value: null, error: refused }
    try {
      return { ok: true, value: this.apply(operation), error: null }
    } catch (error) {
      return { ok: false, value: null, error: String(error) }
    }
  }

  private apply(operation: Operation): unknown {
    switch (operation.kind) {
      case 'get':
        return this.table(operation.table).get(operation.id) ?? null
      case 'list': {
        let rows = [...this.table(operation.table).entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
        if (operation.table === 'chat' && operation.session !== undefined) {
          rows = rows.filter(([, data]) => JSON.parse(data).session_id === operation.session)
        }
        if (operation.reverse === true) rows.reverse()
        return rows.map(([, data]) => data)
      }
      case 'add':
      case 'put': {
        const id = JSON.parse(operation.data).id
        const table = this.table(operation.table)
        if (operation.kind === 'add' && table.has(id)) throw 'UNIQUE constraint failed'
        table.set(id, operation.data)
        return id
      }
      case 'bulk_add': {
        let last = ''
        for (const data of operation.records as string[]) {
          last = JSON.parse(data).id
          this.table(operation.table).set(last, data)
        }
        return last
      }
      case 'delete':
        this.table(operation.table).delete(operation.id)
        return null
      case 'clear':
        this.table(operation.table).clear()
        return null
      case 'delete_session': {
        let count = 0
        for (const [id, data] of this.tables.chat) {
          if (JSON.parse(data).session_id === operation.session) {
            this.tables.chat.delete(id)
            count += 1
          }
        }
        return count
      }
      case 'info':
        return { directory: '/data/chat', database: '/data/chat/chat.sqlite3', sessions: this.tables.session.size, messages: this.tables.chat.size }
      case 'flush':
      case 'backup':
      case 'open_directory':
        return true
      case 'move':
        return { directory: operation.directory, database: `${operation.directory}/chat.sqlite3`, sessions: this.tables.session.size, messages: this.tables.chat.size }
      case 'migration_status':
        return this.migrated.has(operation.source)
      case 'migration_reset':
        this.staged.set(operation.source, { session: [], chat: [] })
        return true
      case 'migration_chunk':
        this.staged.get(operation.source)![operation.table as 'session' | 'chat'].push(...(operation.records as string[]))
        return true
      case 'migration_finish': {
        const staged = this.staged.get(operation.source)!
        for (const table of ['session', 'chat'] as const) {
          if (staged[table].length !== operation[table]) throw `${table} 迁移数量不一致，原 IndexedDB 数据已保留`
          for (const data of staged[table]) {
            const id = JSON.parse(data).id
            if (!this.tables[table].has(id)) this.tables[table].set(id, data)
          }
        }
        this.migrated.add(operation.source)
        return true
      }
      default:
        throw `未知的存储操作 ${operation.kind}`
    }
  }
}

/** A worker that runs the serializer's code in this realm, answering on a later task. */
export class InProcessWorker extends EventTarget implements WorkerPort {
  private readonly handle = createSerializerCore()
  readonly requests: WorkerRequest[] = []

  postMessage(message: unknown, transfer: Transferable[] = []): void {
    const copy = structuredClone(message, { transfer }) as WorkerRequest
    this.requests.push(copy)
    setTimeout(() => {
      const { reply, transfer: back } = this.handle(copy)
      if (reply) this.dispatchEvent(new MessageEvent('message', { data: structuredClone(reply, { transfer: back ?? [] }) }))
    }, 0)
  }

  /** The worker dies with `message` (an uncaught error inside it). */
  crash(message: string): void {
    const event = new Event('error', { cancelable: true })
    Object.defineProperty(event, 'message', { value: message })
    this.dispatchEvent(event)
  }
}

/** Waits until `condition` holds, letting timers and promise jobs run; fails after ~2 s. */
/** Waits for `condition`; 30 s (stretched by QVX_TEST_TIME_SCALE) is only the failure deadline. */
export async function until(condition: () => boolean): Promise<void> {
  const deadline = Date.now() + 30_000 * Math.max(1, Number(process.env.QVX_TEST_TIME_SCALE) || 1)
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('condition not reached')
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

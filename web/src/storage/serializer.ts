// StorageSerializer: the page's side of the storage worker. JSON encoding and decoding of
// batches happen there, off the page thread; byte buffers are transferred, not copied.
import type { StorageKind } from './kinds'
import type { StorageAnswer, WorkerReply } from './serializerCore'
import { kWorkerFailed } from './texts'

/** What the serializer needs of a worker; a Worker, or a fake in tests. */
export interface WorkerPort {
  postMessage(message: unknown, transfer?: Transferable[]): void
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: any) => void): void
}

/** The packaged worker file (Vite emits it as a file of its own under assets/). */
export function createSerializerWorker(): WorkerPort {
  return new Worker(new URL('./serializer.worker.ts', import.meta.url), { type: 'module', name: 'qvx-storage' })
}

interface Waiting {
  resolve(value: unknown): void
  reject(error: Error): void
}

export class StorageSerializer {
  private sequence = 1
  private readonly waiting = new Map<number, Waiting>()
  /** Set once the worker crashed; every waiting and later request fails with it. */
  failure: Error | null = null

  constructor(readonly worker: WorkerPort = createSerializerWorker()) {
    worker.addEventListener('message', (event: MessageEvent) => this.receive(event.data as WorkerReply))
    worker.addEventListener('error', (event: Event) => {
      event.preventDefault?.()
      this.crash((event as ErrorEvent).message)
    })
    worker.addEventListener('messageerror', () => this.crash(''))
  }

  /** Hands `operation` (already a plain copy) to the worker; answers its ticket. */
  capture(operation: Record<string, unknown>): number {
    const id = this.sequence++
    if (!this.failure) this.worker.postMessage({ id, type: 'capture', operation })
    return id
  }

  /** The bytes of {"operations": [...]} for the captured operations, which the worker forgets. */
  encode(tickets: number[]): Promise<ArrayBuffer> {
    return this.request({ type: 'encode', tickets }) as Promise<ArrayBuffer>
  }

  /** The host's answer bytes as answers, "get" and "list" values parsed from their JSON texts. */
  decode(bytes: ArrayBuffer, kinds: StorageKind[]): Promise<StorageAnswer[] | unknown> {
    return this.request({ type: 'decode', bytes, kinds }, [bytes])
  }

  private request(message: Record<string, unknown>, transfer: Transferable[] = []): Promise<unknown> {
    if (this.failure) return Promise.reject(this.failure)
    const id = this.sequence++
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject })
      try {
        this.worker.postMessage({ ...message, id }, transfer)
      } catch (error) {
        this.waiting.delete(id)
        reject(error instanceof Error ? error : new Error(String(error)))
      }
    })
  }

  private receive(reply: WorkerReply): void {
    const waiting = this.waiting.get(reply?.id)
    if (!waiting) return
    this.waiting.delete(reply.id)
    if ('error' in reply) waiting.reject(new Error(reply.error))
    else waiting.resolve(reply.result)
  }

  private crash(message: string | undefined): void {
    if (this.failure) return
    this.failure = new Error(message || kWorkerFailed)
    const waiting = [...this.waiting.values()]
    this.waiting.clear()
    for (const entry of waiting) entry.reject(this.failure)
  }
}

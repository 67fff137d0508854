// What the storage worker does: it holds captured operations by ticket, encodes batches into
// the bytes of {"operations": [...]} and decodes the host's answers. Pure, so that the tests
// run it in-process; serializer.worker.ts puts it behind the worker's message port.
import type { StorageKind } from './kinds'
import { kMissingCapture } from './texts'

export type WorkerRequest =
  | { id: number; type: 'capture'; operation: Record<string, unknown> }
  | { id: number; type: 'encode'; tickets: number[] }
  | { id: number; type: 'decode'; bytes: ArrayBuffer; kinds: StorageKind[] }

export type WorkerReply = { id: number; result: unknown } | { id: number; error: string }

export interface StorageAnswer {
  ok: boolean
  value: unknown
  error?: string | null
}

export interface WorkerOutput {
  reply?: WorkerReply
  transfer?: Transferable[]
}

function wireOperation(operation: Record<string, unknown>): Record<string, unknown> {
  const wire = { ...operation }
  if ('record' in wire) {
    wire.data = JSON.stringify(wire.record)
    delete wire.record
  }
  if (Array.isArray(wire.records)) {
    wire.records = wire.records.map((record) => (typeof record === 'string' ? record : JSON.stringify(record)))
  }
  return wire
}

function decodeAnswers(bytes: ArrayBuffer, kinds: StorageKind[]): unknown {
  const answers: unknown = JSON.parse(new TextDecoder().decode(bytes))
  if (!Array.isArray(answers)) return answers
  return answers.map((answer: StorageAnswer, index) => {
    if (answer === null || typeof answer !== 'object' || answer.ok !== true) return answer
    const kind = kinds[index]
    if (kind === 'get' && typeof answer.value === 'string') return { ...answer, value: JSON.parse(answer.value) }
    if (kind === 'list' && Array.isArray(answer.value)) {
      return { ...answer, value: answer.value.map((item) => (typeof item === 'string' ? JSON.parse(item) : item)) }
    }
    return answer
  })
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

/** A fresh worker state; the function answers one request message. */
export function createSerializerCore(): (request: WorkerRequest) => WorkerOutput {
  const captured = new Map<number, Record<string, unknown>>()
  return (request) => {
    try {
      switch (request.type) {
        case 'capture':
          captured.set(request.id, request.operation)
          return {}
        case 'encode': {
          const operations = request.tickets.map((ticket) => {
            const operation = captured.get(ticket)
            captured.delete(ticket)
            if (!operation) throw new Error(kMissingCapture)
            return wireOperation(operation)
          })
          const encoded = new TextEncoder().encode(JSON.stringify({ operations }))
          const bytes =
            encoded.byteOffset === 0 && encoded.byteLength === encoded.buffer.byteLength
              ? (encoded.buffer as ArrayBuffer)
              : (encoded.slice().buffer as ArrayBuffer)
          return { reply: { id: request.id, result: bytes }, transfer: [bytes] }
        }
        case 'decode':
          return { reply: { id: request.id, result: decodeAnswers(request.bytes, request.kinds) } }
        default:
          return { reply: { id: (request as { id: number }).id, error: `unknown request ${(request as { type: string }).type}` } }
      }
    } catch (error) {
      return { reply: { id: request.id, error: errorText(error) } }
    }
  }
}

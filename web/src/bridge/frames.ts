// The bridge's frames as text: what the page writes (the hello, a request) and what it reads
// (the handshake's answer, a session's event, a call's reply, a reply of bytes).

import type { MethodName } from './methods'

/** The version of the bridge protocol the page speaks. */
export const kProtocolVersion = 1

/** A frame the bridge sends, as the page reads it. */
export type IncomingFrame =
  /** The bridge refused the hello; `error` is its text, when it gave one. */
  | { type: 'rejected'; error?: string }
  | { type: 'ready' }
  | { type: 'event'; session: string; event: unknown }
  /** The answer to the request `id`: `error` when it failed (with "errorCode" when given), else `result`. */
  | { type: 'reply'; id: string; result: unknown; error?: string; errorCode?: string }

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined
}

/** The first frame the page sends on a new socket. */
export function helloFrame(): string {
  return JSON.stringify({ type: 'hello', version: kProtocolVersion })
}

/** The frame of one call: its id, its method and its parameters ({} when there are none). */
export function requestFrame(id: string, method: MethodName, params: unknown): string {
  return JSON.stringify({ id, method, params: params ?? {} })
}

/**
 * The frame in `text`; null for text that is not JSON, not an object, an event without a
 * session, or a frame of no known type without an id.
 */
export function readFrame(text: string): IncomingFrame | null {
  let frame: unknown
  try {
    frame = JSON.parse(text)
  } catch {
    return null
  }
  if (!isObject(frame)) return null
  if (frame.type === 'rejected') {
    const error = nonEmptyText(frame.error)
    return error === undefined ? { type: 'rejected' } : { type: 'rejected', error }
  }
  if (frame.type === 'ready') return { type: 'ready' }
  if (frame.type === 'event') {
    if (typeof frame.session !== 'string') return null
    return { type: 'event', session: frame.session, event: frame.event }
  }
  if (typeof frame.id !== 'string') return null
  const reply: Extract<IncomingFrame, { type: 'reply' }> = { type: 'reply', id: frame.id, result: frame.result }
  const error = nonEmptyText(frame.error)
  if (error !== undefined) reply.error = error
  if (typeof frame.errorCode === 'string') reply.errorCode = frame.errorCode
  return reply
}

const kReplyHead = '{"id":"'
const kResultHead = '","result":['
const kDigit0 = 48
const kComma = 44
const kBracketClose = 93
const kBraceClose = 125

/**
 * The frame {"id":"<id>","result":[<bytes>]} as the bridge writes it (no white space, an id
 * without escapes): the id, and the offset of the list's first value; null for any other text.
 */
export function byteReplyHead(text: string): { id: string; at: number } | null {
  if (!text.startsWith(kReplyHead)) return null
  const end = text.indexOf('"', kReplyHead.length)
  if (end < 0) return null
  const id = text.slice(kReplyHead.length, end)
  if (id.includes('\\')) return null
  if (!text.startsWith(kResultHead, end)) return null
  return { id, at: end + kResultHead.length }
}

/**
 * The byte values of the list that begins at `at` and closes the frame ("]}" and nothing
 * after), when every value is written as JSON writes an integer from 0 to 255 (no sign,
 * fraction, exponent, leading zero or white space); null otherwise, and the frame is then read
 * as JSON as any other.
 */
export function readByteList(text: string, at: number): Uint8Array | null {
  const length = text.length
  if (length - at < 2 || text.charCodeAt(length - 1) !== kBraceClose || text.charCodeAt(length - 2) !== kBracketClose) return null
  const end = length - 2
  if (end === at) return new Uint8Array(0)
  // At most one value per two characters.
  const out = new Uint8Array((end - at + 1) >> 1)
  let count = 0
  let i = at
  for (;;) {
    let c = text.charCodeAt(i) - kDigit0
    if (c < 0 || c > 9) return null
    let value = c
    i++
    if (value !== 0) {
      while (i < end) {
        c = text.charCodeAt(i) - kDigit0
        if (c < 0 || c > 9) break
        value = value * 10 + c
        if (value > 255) return null
        i++
      }
    }
    out[count++] = value
    if (i === end) break
    if (text.charCodeAt(i) !== kComma) return null
    i++
    if (i === end) return null
  }
  return out.subarray(0, count)
}

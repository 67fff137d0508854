// The streamed chat reply: "chat/message/send" answers a growing text of lines; the usable ones
// (JSON-looking, after a leading "data: " is removed) are handed on in order, paced by a timer
// whose period grows with the reply, and whatever is left is handed on at the end.
import type { AxiosProgressEvent } from 'axios'
import { failureOf, kStreamTimeoutMs, noticeFailure, serviceClient } from './client'
import { readEnvelope, ServiceError } from './envelope'

export const kChatSendPath = 'chat/message/send'
export const kChatVersion = 800

const kOpeners = new Set(['{', '[', '"'])
const kClosers = new Set(['}', ']', '"'])

/** The line to use after removing a leading "data: ", or undefined when it is to be skipped. */
export function usableLine(raw: string): string | undefined {
  let line = raw.endsWith('\r') ? raw.slice(0, -1) : raw
  if (line.startsWith('data: ')) line = line.slice('data: '.length)
  if (line.length === 0) return undefined
  return kOpeners.has(line[0]!) && kClosers.has(line[line.length - 1]!) ? line : undefined
}

/** The pacing period for a reply of `length` characters; a configured flush time wins. */
export function paceDelay(length: number, flushTime?: number): number {
  if (flushTime !== undefined && Number.isFinite(flushTime) && flushTime > 0) return flushTime
  if (length >= 64_000) return 188
  if (length >= 32_000) return 128
  if (length >= 8_000) return 32
  return 16
}

export interface LineReaderOptions {
  flushTime?: number
  setTimer?: (run: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
}

/**
 * Splits a growing response text into usable lines and hands them, in order, to `deliver`:
 * lines found by `push` wait for the pacing timer; `finish` hands over the rest, the last
 * unterminated line included, at once. A line is handed on once.
 */
export class ReplyLineReader {
  private consumed = 0
  private length = 0
  private readonly pending: string[] = []
  private timer: unknown
  private finished = false
  private readonly setTimer: (run: () => void, ms: number) => unknown
  private readonly clearTimer: (handle: unknown) => void

  constructor(
    private readonly deliver: (line: string) => void,
    private readonly options: LineReaderOptions = {},
  ) {
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms))
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>))
  }

  /** The whole response text so far. */
  push(text: string): void {
    if (this.finished) return
    this.length = text.length
    this.take(text, false)
    if (this.pending.length > 0 && this.timer === undefined) {
      this.timer = this.setTimer(() => this.tick(), paceDelay(this.length, this.options.flushTime))
    }
  }

  /** The response ended (or failed) with `text`: everything left is handed on now. */
  finish(text?: string): void {
    if (this.finished) return
    if (text !== undefined) {
      this.length = text.length
      this.take(text, true)
    }
    this.finished = true
    if (this.timer !== undefined) this.clearTimer(this.timer)
    this.timer = undefined
    this.flush()
  }

  private take(text: string, last: boolean): void {
    for (;;) {
      const end = text.indexOf('\n', this.consumed)
      if (end < 0) break
      const line = usableLine(text.slice(this.consumed, end))
      this.consumed = end + 1
      if (line !== undefined) this.pending.push(line)
    }
    if (last && this.consumed < text.length) {
      const line = usableLine(text.slice(this.consumed))
      this.consumed = text.length
      if (line !== undefined) this.pending.push(line)
    }
  }

  private tick(): void {
    this.timer = undefined
    this.flush()
  }

  private flush(): void {
    for (const line of this.pending.splice(0)) this.deliver(line)
  }
}

export interface ChatSendOptions {
  signal?: AbortSignal
  flushTime?: number
  /** Each usable line of the reply, in order. */
  onLine: (line: string) => void
}

function responseText(event: AxiosProgressEvent): string | undefined {
  const target = (event.event as { target?: { responseText?: unknown } } | undefined)?.target
  return typeof target?.responseText === 'string' ? target.responseText : undefined
}

/**
 * Sends a chat turn (data = the JSON text of `context`, options.version 800, no time-out) and
 * hands the reply's lines to `onLine`. Resolves with the whole text when the reply ended;
 * rejects with the service's msg when it answered an envelope with another code, or with the
 * transport's failure in the user's words (`failureOf`; the lines received until then are handed
 * on first).
 */
export async function sendChatMessage(context: unknown, options: ChatSendOptions): Promise<string> {
  const reader = new ReplyLineReader(options.onLine, { flushTime: options.flushTime })
  let latest = ''
  try {
    const answer = await serviceClient().request<string>({
      method: 'POST',
      url: kChatSendPath,
      data: { data: JSON.stringify(context), options: { version: kChatVersion } },
      timeout: kStreamTimeoutMs,
      signal: options.signal,
      responseType: 'text',
      transitional: { silentJSONParsing: true, forcedJSONParsing: false },
      onDownloadProgress: (event) => {
        const text = responseText(event)
        if (text === undefined) return
        latest = text
        reader.push(text)
      },
    })
    const text = typeof answer.data === 'string' ? answer.data : JSON.stringify(answer.data)
    const envelope = readEnvelope(text.trim())
    if (envelope && envelope.code !== 1) {
      reader.finish()
      const error = new ServiceError(envelope.msg || `请求失败（${envelope.code}）`, envelope.code)
      noticeFailure(error)
      throw error
    }
    reader.finish(text)
    return text
  } catch (error) {
    reader.finish(latest)
    if (error instanceof ServiceError) throw error
    const failure = failureOf(error)
    noticeFailure(failure)
    throw failure
  }
}

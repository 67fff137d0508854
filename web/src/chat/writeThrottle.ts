// How the chat writes message updates: every update stamps "utime" in memory; it is written
// through when the message failed, stopped loading, or its previous update came more than
// 200 ms earlier (500 ms in sessions of more than 500 messages). Updates that come faster wait,
// and the latest one is written when the stream pauses for that long.
import type { ChatMessageRecord, ChatRecordStore } from './records'

export const kWriteWindowMs = 200
export const kLargeSessionWindowMs = 500
export const kLargeSession = 500

export function writeWindow(sessionSize: number): number {
  return sessionSize > kLargeSession ? kLargeSessionWindowMs : kWriteWindowMs
}

export interface ThrottleClock {
  now(): number
  setTimer(run: () => void, ms: number): unknown
  clearTimer(handle: unknown): void
}

const systemClock: ThrottleClock = {
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
}

interface Tracked {
  lastUpdate: number
  timer: unknown
  pending: ChatMessageRecord | undefined
}

export class MessageWriteThrottle {
  private readonly tracked = new Map<string, Tracked>()

  constructor(
    private readonly store: () => Promise<ChatRecordStore>,
    private readonly onError: (error: unknown) => void = (error) => console.error('SQLite storage:', error),
    private readonly clock: ThrottleClock = systemClock,
  ) {}

  /** A new message: written at once (with "utime" now unless it has one). */
  async add(message: ChatMessageRecord): Promise<void> {
    message.utime ??= this.clock.now()
    this.tracked.set(message.id, { lastUpdate: this.clock.now(), timer: undefined, pending: undefined })
    await (await this.store()).addMessage(message)
  }

  /** An update of `message` in a session holding `sessionSize` messages. */
  update(message: ChatMessageRecord, sessionSize: number): void {
    const now = this.clock.now()
    message.utime = now
    const entry = this.tracked.get(message.id) ?? { lastUpdate: -Infinity, timer: undefined, pending: undefined }
    this.tracked.set(message.id, entry)
    const window = writeWindow(sessionSize)
    const through = message.is_error === true || message.is_loading !== true || now - entry.lastUpdate > window
    entry.lastUpdate = now
    if (entry.timer !== undefined) this.clock.clearTimer(entry.timer)
    entry.timer = undefined
    if (through) {
      entry.pending = undefined
      this.write(message)
      if (message.is_loading !== true) this.tracked.delete(message.id)
      return
    }
    entry.pending = message
    entry.timer = this.clock.setTimer(() => {
      entry.timer = undefined
      const pending = entry.pending
      entry.pending = undefined
      if (pending) this.write(pending)
    }, window)
  }

  /** Writes what still waits for `id` (every message when omitted) now. */
  flush(id?: string): void {
    for (const [key, entry] of this.tracked) {
      if (id !== undefined && key !== id) continue
      if (entry.timer !== undefined) this.clock.clearTimer(entry.timer)
      entry.timer = undefined
      if (entry.pending) this.write(entry.pending)
      entry.pending = undefined
    }
  }

  private write(message: ChatMessageRecord): void {
    const copy = JSON.parse(JSON.stringify(message)) as ChatMessageRecord
    this.store()
      .then((store) => store.setMessage(copy))
      .catch(this.onError)
  }
}

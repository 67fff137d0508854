// How the chat screens write messages: a new message at once; updates of a streaming answer
// written at most once an interval, each within one interval of its arrival.
import { chatStorage } from './database'
import { createMessageId } from './ids'
import type { ChatRecord } from './records'
import { formatData } from './sanitize'

export const kMessageWriteIntervalMs = 200
export const kLargeSessionWriteIntervalMs = 500
/** Sessions with more messages than this use the longer interval. */
export const kLargeSessionMessages = 500

/** The least time between two writes of a loading message, in a session of `messageCount`. */
export function messageWriteInterval(messageCount: number): number {
  return messageCount > kLargeSessionMessages ? kLargeSessionWriteIntervalMs : kMessageWriteIntervalMs
}

/** Gives a new message its fresh id and, unless it has one, its "utime"; add it at once. */
export function prepareNewMessage<T extends ChatRecord>(message: T, sessionMessageCount: number, now: number = Date.now()): T {
  const prepared = message as ChatRecord
  prepared.id = createMessageId(sessionMessageCount)
  if (prepared.utime === undefined) prepared.utime = now
  return message
}

export interface MessageWriteThrottleOptions {
  /** Writes an update (default: the record interface's setMessage). */
  write?: (message: ChatRecord) => Promise<unknown>
  /** Adds a new message (default: the record interface's addMessage). */
  add?: (message: ChatRecord) => Promise<unknown>
  now?: () => number
  /** Failures of writes made later (when a stream pauses); the queue shows them already. */
  onError?: (error: unknown) => void
}

interface Held {
  message: ChatRecord
  timer: ReturnType<typeof setTimeout>
}

/**
 * The message-write throttle. `update` sets the message's "utime" to now in memory and
 * writes it through when it is an error, is no longer loading, or the last write of that
 * message (its add counts) is at least the interval old (200 ms; 500 ms in sessions of more
 * than 500 messages). Otherwise the update is held and a timer writes the message as it
 * is then, one interval after its last write; updates arriving before that only replace the
 * held one. So while a reply streams, whatever the pace of its updates, every update is stored
 * within one interval of its arrival. A held update is dropped when the message is written
 * through.
 */
export class MessageWriteThrottle {
  /** The time of the last write of each loading message. */
  private readonly lastWrite = new Map<string, number>()
  private readonly held = new Map<string, Held>()
  private readonly writeRecord: (message: ChatRecord) => Promise<unknown>
  private readonly addRecord: (message: ChatRecord) => Promise<unknown>
  private readonly now: () => number
  private readonly onError: (error: unknown) => void

  constructor(options: MessageWriteThrottleOptions = {}) {
    this.writeRecord = options.write ?? ((message) => chatStorage.setMessage(message))
    this.addRecord = options.add ?? ((message) => chatStorage.addMessage(message))
    this.now = options.now ?? Date.now
    this.onError = options.onError ?? ((error) => console.error('SQLite storage:', error))
  }

  /**
   * Adds a new message (prepared with `prepareNewMessage`) at once; its "utime" is now unless
   * it has one. This is a loading message's first write.
   */
  async add(message: ChatRecord): Promise<void> {
    const now = this.now()
    if (message.utime === undefined) message.utime = now
    const id = String(message.id)
    this.drop(id)
    if (message.is_loading === true) this.lastWrite.set(id, now)
    else this.lastWrite.delete(id)
    await this.save(message, this.addRecord)
  }

  /**
   * Records an update of `message` in a session of `sessionMessageCount` messages. Answers
   * true once it was written, false when it is held; rejects when the write fails.
   */
  async update(message: ChatRecord, sessionMessageCount: number): Promise<boolean> {
    const id = String(message.id)
    const now = this.now()
    const last = this.lastWrite.get(id)
    const interval = messageWriteInterval(sessionMessageCount)
    message.utime = now
    const finished = message.is_error === true || message.is_loading !== true
    if (finished || last === undefined || now - last >= interval) {
      this.drop(id)
      if (finished) this.lastWrite.delete(id)
      else this.lastWrite.set(id, now)
      await this.write(message)
      return true
    }
    const pending = this.held.get(id)
    if (pending) {
      pending.message = message
      return false
    }
    const entry: Held = {
      message,
      timer: setTimeout(() => {
        this.held.delete(id)
        this.lastWrite.set(id, this.now())
        this.write(entry.message).catch(this.onError)
      }, last + interval - now),
    }
    this.held.set(id, entry)
    return false
  }

  /** Writes every held update now (leaving a session, closing the view). */
  async flush(): Promise<void> {
    const held = [...this.held.values()]
    for (const entry of held) clearTimeout(entry.timer)
    this.held.clear()
    await Promise.all(held.map((entry) => this.write(entry.message)))
  }

  /** Forgets a message (deleted): its held update is not written. */
  forget(id: string): void {
    this.drop(id)
    this.lastWrite.delete(id)
  }

  private write(message: ChatRecord): Promise<unknown> {
    return this.save(message, this.writeRecord)
  }

  /**
   * Writes a copy taken now: the caller keeps changing a streaming message, and the record
   * interface copies only once its backend is ready.
   */
  private async save(message: ChatRecord, to: (message: ChatRecord) => Promise<unknown>): Promise<unknown> {
    return to(formatData(message))
  }

  private drop(id: string): void {
    const entry = this.held.get(id)
    if (!entry) return
    clearTimeout(entry.timer)
    this.held.delete(id)
  }
}

// The record interface of the chat history, shared by both backends: the legacy IndexedDB
// store and the host's database (createSQLiteDatabase builds on this prototype and replaces
// only formatData and the two tables).
import { cutTitle } from './ids'
import { formatData } from './sanitize'
import { kMessageIdError, kSessionIdError } from './texts'

export type ChatRecord = Record<string, any>

/** Rows of one session's messages, ascending id unless reversed. */
export interface RecordQuery {
  toArray(): Promise<ChatRecord[]>
  each(callback: (record: ChatRecord) => void): Promise<void>
  /** Deletes the rows; answers how many. */
  delete(): Promise<number>
  reverse(): RecordQuery
}

/** One store of records keyed by "id". `where` exists only for the "session_id" index of "chat". */
export interface RecordTable {
  toArray(): Promise<ChatRecord[]>
  /** The record, or undefined when there is none. */
  get(id: string): Promise<ChatRecord | undefined>
  add(record: ChatRecord): Promise<unknown>
  put(record: ChatRecord, key?: unknown): Promise<unknown>
  bulkAdd(records: ChatRecord[]): Promise<unknown>
  delete(id: string): Promise<void>
  clear(): Promise<void>
  /** Throws "不支持的聊天索引：{index}" at once for any other table or index. */
  where(index: string): { equals(value: string): RecordQuery }
}

function byTimeNewestFirst(a: ChatRecord, b: ChatRecord): number {
  const left = String(a.time ?? '')
  const right = String(b.time ?? '')
  return left < right ? 1 : left > right ? -1 : 0
}

function withTitle(session: ChatRecord): ChatRecord {
  if ('title' in session) session.title = cutTitle(session.title)
  return session
}

/** The chat record methods. Every argument passes through `formatData` first. */
export abstract class ChatRecords {
  abstract session: RecordTable
  abstract chat: RecordTable

  formatData<T>(value: T): T {
    return formatData(value)
  }

  async getSessions(): Promise<ChatRecord[]> {
    return (await this.session.toArray()).sort(byTimeNewestFirst)
  }

  async getSession(id: string): Promise<ChatRecord | undefined> {
    return (await this.session.get(this.formatData(id))) ?? undefined
  }

  async addSession(session: ChatRecord): Promise<unknown> {
    const record = this.formatData(session)
    if (!record?.id) throw new Error(kSessionIdError)
    return this.session.add(withTitle(record))
  }

  async addSessions(sessions: ChatRecord[]): Promise<unknown> {
    return this.session.bulkAdd(this.formatData(sessions).map(withTitle))
  }

  async setSession(session: ChatRecord): Promise<unknown> {
    const record = this.formatData(session)
    if (!record?.id) throw new Error(kSessionIdError)
    return this.session.put(withTitle(record))
  }

  async delSession(id: string): Promise<void> {
    await this.session.delete(this.formatData(id))
  }

  async clearSession(): Promise<void> {
    await this.session.clear()
  }

  async getMessages(sessionId: string): Promise<ChatRecord[]> {
    return this.chat.where('session_id').equals(this.formatData(sessionId)).toArray()
  }

  /** Calls `callback` once per message of the session, newest id first. */
  async whileMessages(sessionId: string, callback: (message: ChatRecord) => void): Promise<void> {
    await this.chat.where('session_id').equals(this.formatData(sessionId)).reverse().each(callback)
  }

  async getMessage(id: string): Promise<ChatRecord | undefined> {
    return (await this.chat.get(this.formatData(id))) ?? undefined
  }

  async addMessage(message: ChatRecord): Promise<unknown> {
    const record = this.formatData(message)
    if (!record?.id) throw new Error(kMessageIdError)
    if (!record.session_id) throw new Error(kSessionIdError)
    return this.chat.add(record)
  }

  async addMessages(messages: ChatRecord[]): Promise<unknown> {
    return this.chat.bulkAdd(this.formatData(messages))
  }

  async setMessage(message: ChatRecord): Promise<unknown> {
    const record = this.formatData(message)
    if (!record?.id) throw new Error(kMessageIdError)
    return this.chat.put(record)
  }

  async delMessage(id: string): Promise<void> {
    await this.chat.delete(this.formatData(id))
  }

  /** Deletes the session's messages; answers how many. */
  async clearMessage(sessionId: string): Promise<number> {
    return this.chat.where('session_id').equals(this.formatData(sessionId)).delete()
  }
}

export const kRecordMethods = [
  'getSessions',
  'getSession',
  'addSession',
  'addSessions',
  'setSession',
  'delSession',
  'clearSession',
  'getMessages',
  'whileMessages',
  'getMessage',
  'addMessage',
  'addMessages',
  'setMessage',
  'delMessage',
  'clearMessage',
] as const

export type RecordMethod = (typeof kRecordMethods)[number]

// The chat's records (sessions and messages) and the record interface the chat screens use.
// The names are the storage client's: getSessions, addSession, setSession, delSession,
// getMessages, addMessage, setMessage, delMessage, clearMessage. In a browser tab the records
// live in the IndexedDB database "quorvane_ai"; in the desktop host in the host's chat
// database, through batches of storage operations sent with `storage_batch_raw`.
import { isDesktop } from '../host/detect'
import { invoke, toArrayBuffer } from '../host/ipc'

export interface ChatSessionRecord {
  id: string
  title: string
  time: string
  mode?: string
  model?: string
  agent_environment?: 'cloud' | 'local'
  pinned_at?: number
  folder?: { id: string; name: string } | null
  [key: string]: unknown
}

export interface ChatMessageRecord {
  id: string
  session_id: string
  text: string
  time: string
  utime: number
  inversion: boolean
  is_loading?: boolean
  is_error?: boolean
  model?: string
  parent_message_id?: string
  message_id?: string
  files?: Array<{ name: string; url: string; size?: number; type?: string }>
  [key: string]: unknown
}

export interface ChatRecordStore {
  /** All sessions, newest "time" first. */
  getSessions(): Promise<ChatSessionRecord[]>
  getSession(id: string): Promise<ChatSessionRecord | undefined>
  addSession(session: ChatSessionRecord): Promise<string>
  setSession(session: ChatSessionRecord): Promise<string>
  delSession(id: string): Promise<void>
  /** The session's messages in ascending id order. */
  getMessages(sessionId: string): Promise<ChatMessageRecord[]>
  addMessage(message: ChatMessageRecord): Promise<string>
  setMessage(message: ChatMessageRecord): Promise<string>
  delMessage(id: string): Promise<void>
  /** Deletes the session's messages; answers how many there were. */
  clearMessage(sessionId: string): Promise<number>
}

export const kTitleLength = 50
export const kNewChatTitle = 'New Chat'
const kIdAlphabet = '123456789abcdefghiKjklmnopqrvwxyzABCDEFGHIJKLMNOPQRVWXYZ'

/** A session id: 15 characters of the id alphabet, the time in milliseconds, a number 0..1000. */
export function newSessionId(now = Date.now(), random = Math.random): string {
  let out = ''
  for (let index = 0; index < 15; index += 1) out += kIdAlphabet[Math.floor(random() * kIdAlphabet.length)]
  return `${out}${now}${Math.floor(random() * 1001)}`
}

/** A message id: 10,000 times the high-resolution time, "-", the session's message count. */
export function newMessageId(count: number, now = performance.timeOrigin + performance.now()): string {
  return `${now * 10_000}-${count}`
}

const pad = (value: number) => String(value).padStart(2, '0')

/** Local time as "YYYY-MM-DD hh:mm:ss". */
export function sessionTime(date = new Date()): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
}

/** A plain copy of a record: no reactive wrappers, functions or undefined fields. */
export function plainRecord<T>(record: T): T {
  return JSON.parse(JSON.stringify(record)) as T
}

function sessionForWrite(session: ChatSessionRecord): ChatSessionRecord {
  if (!session.id) throw new Error('session id error!')
  const copy = plainRecord(session)
  copy.title = String(copy.title ?? kNewChatTitle).slice(0, kTitleLength)
  return copy
}

function messageForWrite(message: ChatMessageRecord, add: boolean): ChatMessageRecord {
  if (!message.id) throw new Error('message id error!')
  if (add && !message.session_id) throw new Error('session id error!')
  return plainRecord(message)
}

const byTimeDescending = (a: ChatSessionRecord, b: ChatSessionRecord) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0)
const byIdAscending = (a: ChatMessageRecord, b: ChatMessageRecord) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

// ---- Browser backend: IndexedDB "quorvane_ai" ----------------------------------------------

export const kLegacyDatabase = 'quorvane_ai'
export const kLegacyVersion = 2

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error ?? new Error('数据库操作失败'))
  })
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onerror = () => reject(tx.error ?? new Error('数据库操作失败'))
    tx.onabort = () => reject(tx.error ?? new Error('数据库操作失败'))
  })
}

export async function openIndexedDbStore(factory: IDBFactory = indexedDB): Promise<ChatRecordStore> {
  const open = factory.open(kLegacyDatabase, kLegacyVersion)
  open.onupgradeneeded = () => {
    const db = open.result
    if (!db.objectStoreNames.contains('session')) db.createObjectStore('session', { keyPath: 'id' })
    if (!db.objectStoreNames.contains('chat')) db.createObjectStore('chat', { keyPath: 'id' }).createIndex('session_id', 'session_id')
  }
  const db = await request(open)

  async function write(store: 'session' | 'chat', body: (s: IDBObjectStore) => IDBRequest | void): Promise<unknown> {
    const tx = db.transaction(store, 'readwrite')
    const req = body(tx.objectStore(store))
    const value = req ? await request(req) : undefined
    await done(tx)
    return value
  }
  const read = <T>(store: 'session' | 'chat', body: (s: IDBObjectStore) => IDBRequest<T>) => request(body(db.transaction(store).objectStore(store)))

  return {
    async getSessions() {
      return ((await read('session', (s) => s.getAll())) as ChatSessionRecord[]).sort(byTimeDescending)
    },
    async getSession(id) {
      return ((await read('session', (s) => s.get(id))) as ChatSessionRecord | undefined) ?? undefined
    },
    async addSession(session) {
      const record = sessionForWrite(session)
      await write('session', (s) => s.add(record))
      return record.id
    },
    async setSession(session) {
      const record = sessionForWrite(session)
      await write('session', (s) => s.put(record))
      return record.id
    },
    async delSession(id) {
      await write('session', (s) => s.delete(id))
    },
    async getMessages(sessionId) {
      const list = (await read('chat', (s) => s.index('session_id').getAll(sessionId))) as ChatMessageRecord[]
      return list.sort(byIdAscending)
    },
    async addMessage(message) {
      const record = messageForWrite(message, true)
      await write('chat', (s) => s.add(record))
      return record.id
    },
    async setMessage(message) {
      const record = messageForWrite(message, false)
      await write('chat', (s) => s.put(record))
      return record.id
    },
    async delMessage(id) {
      await write('chat', (s) => s.delete(id))
    },
    async clearMessage(sessionId) {
      const tx = db.transaction('chat', 'readwrite')
      const keys = await request(tx.objectStore('chat').index('session_id').getAllKeys(sessionId))
      for (const key of keys) tx.objectStore('chat').delete(key)
      await done(tx)
      return keys.length
    },
  }
}

// ---- Desktop backend: the host's chat database ---------------------------------------------

interface Operation {
  kind: string
  table?: 'session' | 'chat'
  id?: string
  data?: string
  session?: string
  reverse?: boolean
}

interface Answer {
  ok: boolean
  value?: unknown
  error?: string
}

export type BatchSender = (bytes: Uint8Array) => Promise<unknown>

const sendRaw: BatchSender = (bytes) => invoke('storage_batch_raw', bytes)

/**
 * The record interface over the host's operation language: each call is one batch, and batches
 * leave one at a time in call order.
 */
export function hostRecordStore(send: BatchSender = sendRaw): ChatRecordStore {
  let last: Promise<unknown> = Promise.resolve()
  const encoder = new TextEncoder()
  const decoder = new TextDecoder()

  function run(operation: Operation): Promise<unknown> {
    const next = last.then(async () => {
      const answer = await send(encoder.encode(JSON.stringify({ operations: [operation] })))
      const list = JSON.parse(decoder.decode(toArrayBuffer(answer))) as Answer[]
      if (!Array.isArray(list) || list.length !== 1) throw new Error('数据库响应数量不一致')
      const [result] = list
      if (!result!.ok) throw new Error(result!.error || '数据库操作失败')
      return result!.value
    })
    last = next.catch(() => undefined)
    return next
  }
  const parse = <T>(value: unknown): T => (typeof value === 'string' ? (JSON.parse(value) as T) : (value as T))
  const list = async <T>(operation: Operation): Promise<T[]> => ((await run(operation)) as unknown[] | null ?? []).map((item) => parse<T>(item))

  return {
    async getSessions() {
      return (await list<ChatSessionRecord>({ kind: 'list', table: 'session' })).sort(byTimeDescending)
    },
    async getSession(id) {
      const value = await run({ kind: 'get', table: 'session', id })
      return value === null || value === undefined ? undefined : parse<ChatSessionRecord>(value)
    },
    async addSession(session) {
      const record = sessionForWrite(session)
      await run({ kind: 'add', table: 'session', data: JSON.stringify(record) })
      return record.id
    },
    async setSession(session) {
      const record = sessionForWrite(session)
      await run({ kind: 'put', table: 'session', data: JSON.stringify(record) })
      return record.id
    },
    async delSession(id) {
      await run({ kind: 'delete', table: 'session', id })
    },
    async getMessages(sessionId) {
      return list<ChatMessageRecord>({ kind: 'list', table: 'chat', session: sessionId })
    },
    async addMessage(message) {
      const record = messageForWrite(message, true)
      await run({ kind: 'add', table: 'chat', data: JSON.stringify(record) })
      return record.id
    },
    async setMessage(message) {
      const record = messageForWrite(message, false)
      await run({ kind: 'put', table: 'chat', data: JSON.stringify(record) })
      return record.id
    },
    async delMessage(id) {
      await run({ kind: 'delete', table: 'chat', id })
    },
    async clearMessage(sessionId) {
      return Number(await run({ kind: 'delete_session', table: 'chat', session: sessionId })) || 0
    },
  }
}

let store: Promise<ChatRecordStore> | undefined

/** The page's record interface, chosen on first use. */
export function chatRecords(): Promise<ChatRecordStore> {
  store ??= isDesktop ? Promise.resolve(hostRecordStore()) : openIndexedDbStore()
  return store
}

/** Replaces the record interface (tests). */
export function setChatRecords(next: ChatRecordStore | undefined): void {
  store = next ? Promise.resolve(next) : undefined
}

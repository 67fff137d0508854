// The legacy IndexedDB store of the chat history: the backend of the page outside the desktop
// host, and the source of the one-time migration into the host's database.
import { fill } from '../i18n'
import { idbDone, idbRequest } from './idb'
import { ChatRecords, type ChatRecord, type RecordQuery, type RecordTable } from './records'
import { kUnsupportedIndex } from './texts'

export const kLegacyName = 'quorvane_ai'
export const kLegacyVersion = 2
export type TableName = 'session' | 'chat'

export { idbRequest }

/** Throws kUnsupportedIndex unless the pair is ("chat", "session_id"). */
export function checkIndex(table: TableName, index: string): void {
  if (table !== 'chat' || index !== 'session_id') throw new Error(fill(kUnsupportedIndex, { index }))
}

class IdbQuery implements RecordQuery {
  constructor(
    private readonly db: IDBDatabase,
    private readonly session: string,
    private readonly reversed: boolean,
  ) {}

  async toArray(): Promise<ChatRecord[]> {
    const index = this.db.transaction('chat', 'readonly').objectStore('chat').index('session_id')
    const rows = await idbRequest(index.getAll(this.session))
    return this.reversed ? rows.reverse() : rows
  }

  async each(callback: (record: ChatRecord) => void): Promise<void> {
    for (const row of await this.toArray()) callback(row)
  }

  async delete(): Promise<number> {
    const transaction = this.db.transaction('chat', 'readwrite')
    const index = transaction.objectStore('chat').index('session_id')
    let count = 0
    const cursor = index.openCursor(this.session)
    cursor.onsuccess = () => {
      const current = cursor.result
      if (!current) return
      current.delete()
      count += 1
      current.continue()
    }
    await idbDone(transaction)
    return count
  }

  reverse(): RecordQuery {
    return new IdbQuery(this.db, this.session, !this.reversed)
  }
}

class IdbTable implements RecordTable {
  constructor(
    private readonly db: IDBDatabase,
    private readonly name: TableName,
  ) {}

  private store(mode: IDBTransactionMode): IDBObjectStore {
    return this.db.transaction(this.name, mode).objectStore(this.name)
  }

  toArray(): Promise<ChatRecord[]> {
    return idbRequest(this.store('readonly').getAll())
  }

  async get(id: string): Promise<ChatRecord | undefined> {
    return (await idbRequest(this.store('readonly').get(id))) ?? undefined
  }

  add(record: ChatRecord): Promise<unknown> {
    return idbRequest(this.store('readwrite').add(record))
  }

  put(record: ChatRecord): Promise<unknown> {
    return idbRequest(this.store('readwrite').put(record))
  }

  async bulkAdd(records: ChatRecord[]): Promise<unknown> {
    const transaction = this.db.transaction(this.name, 'readwrite')
    const store = transaction.objectStore(this.name)
    let last: IDBRequest<IDBValidKey> | undefined
    for (const record of records) last = store.add(record)
    await idbDone(transaction)
    return last?.result ?? ''
  }

  async delete(id: string): Promise<void> {
    await idbRequest(this.store('readwrite').delete(id))
  }

  async clear(): Promise<void> {
    await idbRequest(this.store('readwrite').clear())
  }

  where(index: string): { equals(value: string): RecordQuery } {
    checkIndex(this.name, index)
    return { equals: (value: string) => new IdbQuery(this.db, value, false) }
  }
}

/** The record interface over the legacy database. */
export class LegacyDatabase extends ChatRecords {
  session: RecordTable
  chat: RecordTable

  constructor(readonly db: IDBDatabase) {
    super()
    this.session = new IdbTable(db, 'session')
    this.chat = new IdbTable(db, 'chat')
  }
}

/** Opens (creating or upgrading when needed) "quorvane_ai" version 2. */
export async function openLegacyDatabase(factory: IDBFactory = indexedDB): Promise<LegacyDatabase> {
  const request = factory.open(kLegacyName, kLegacyVersion)
  request.onupgradeneeded = () => {
    const db = request.result
    if (!db.objectStoreNames.contains('session')) db.createObjectStore('session', { keyPath: 'id' })
    const chat = db.objectStoreNames.contains('chat')
      ? request.transaction!.objectStore('chat')
      : db.createObjectStore('chat', { keyPath: 'id' })
    if (!chat.indexNames.contains('session_id')) chat.createIndex('session_id', 'session_id')
  }
  return new LegacyDatabase(await idbRequest(request))
}

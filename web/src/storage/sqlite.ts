// The desktop backend: table objects that turn record calls into storage operations on the
// shared queue of the top window, and the storage functions of the settings card.
import { hostCommands } from '../host/commands'
import { clearStorageError, showStorageError } from './banner'
import { checkIndex, type TableName } from './legacy'
import { migrateLegacyData, migrationSource } from './migration'
import { SQLiteQueue } from './queue'
import { ChatRecords, type ChatRecord, type RecordQuery, type RecordTable } from './records'
import { formatData } from './sanitize'
import { StorageSerializer } from './serializer'
import { topWindow } from './topWindow'

/** The top window's queue, created (and its migration started) on first use. */
export function sqliteQueue(): SQLiteQueue {
  const top = topWindow()
  if (!top.__QVX_SQLITE_QUEUE__) {
    const source = migrationSource(top.location.origin)
    top.__QVX_SQLITE_QUEUE__ = new SQLiteQueue({
      serializer: new StorageSerializer(),
      target: top,
      report: (error) => showStorageError(error),
      recover: () => clearStorageError(),
      migrate: (queue) => migrateLegacyData((operations) => queue.direct(operations), source),
    })
  }
  return top.__QVX_SQLITE_QUEUE__
}

class StorageQuery implements RecordQuery {
  constructor(
    private readonly queue: () => SQLiteQueue,
    private readonly session: string,
    private readonly reversed: boolean,
  ) {}

  toArray(): Promise<ChatRecord[]> {
    return this.queue().enqueue({ kind: 'list', table: 'chat', session: this.session, reverse: this.reversed }) as Promise<ChatRecord[]>
  }

  async each(callback: (record: ChatRecord) => void): Promise<void> {
    for (const record of await this.toArray()) callback(record)
  }

  delete(): Promise<number> {
    return this.queue().enqueue({ kind: 'delete_session', table: 'chat', session: this.session }) as Promise<number>
  }

  reverse(): RecordQuery {
    return new StorageQuery(this.queue, this.session, !this.reversed)
  }
}

/** One table of the host's database, bound to the shared queue. */
export class StorageTable implements RecordTable {
  constructor(
    readonly table: TableName,
    private readonly queue: () => SQLiteQueue = sqliteQueue,
  ) {}

  toArray(): Promise<ChatRecord[]> {
    return this.queue().enqueue({ kind: 'list', table: this.table }) as Promise<ChatRecord[]>
  }

  async get(id: string): Promise<ChatRecord | undefined> {
    return ((await this.queue().enqueue({ kind: 'get', table: this.table, id })) as ChatRecord | null) ?? undefined
  }

  add(record: ChatRecord): Promise<unknown> {
    return this.queue().enqueue({ kind: 'add', table: this.table, record })
  }

  put(record: ChatRecord): Promise<unknown> {
    return this.queue().enqueue({ kind: 'put', table: this.table, record })
  }

  bulkAdd(records: ChatRecord[]): Promise<unknown> {
    return this.queue().enqueue({ kind: 'bulk_add', table: this.table, records })
  }

  async delete(id: string): Promise<void> {
    await this.queue().enqueue({ kind: 'delete', table: this.table, id })
  }

  async clear(): Promise<void> {
    await this.queue().enqueue({ kind: 'clear', table: this.table })
  }

  where(index: string): { equals(value: string): RecordQuery } {
    checkIndex(this.table, index)
    return { equals: (value: string) => new StorageQuery(this.queue, value, false) }
  }
}

/**
 * The desktop database object: a new object whose prototype is `prototype` (the record
 * interface of the legacy store), with the sanitiser as `formatData` and the host's two
 * tables, so every record method runs unchanged on the host database.
 */
export function createSQLiteDatabase(
  prototype: ChatRecords = ChatRecords.prototype,
  queue: () => SQLiteQueue = sqliteQueue,
): ChatRecords {
  const database = Object.create(prototype) as ChatRecords
  Object.assign(database, {
    formatData,
    session: new StorageTable('session', queue),
    chat: new StorageTable('chat', queue),
  })
  return database
}

export interface StorageInfo {
  directory: string
  database: string
  sessions: number
  messages: number
}

/** The storage folder, database file and row counts. */
export function getStorageInfo(): Promise<StorageInfo> {
  return sqliteQueue().enqueue({ kind: 'info' }) as Promise<StorageInfo>
}

/** Opens the storage folder in the system file manager. */
export function openStorageDirectory(): Promise<unknown> {
  return sqliteQueue().enqueue({ kind: 'open_directory' })
}

/** Asks for a folder and moves the database there; the new location's info, or null when cancelled. */
export async function selectStorageDirectory(): Promise<StorageInfo | null> {
  const directory = await hostCommands.storagePickDirectory()
  if (typeof directory !== 'string' || directory === '') return null
  return (await sqliteQueue().enqueue({ kind: 'move', directory })) as StorageInfo
}

/** Asks for a file and writes a backup there; its path, or null when cancelled. */
export async function backupStorage(): Promise<string | null> {
  const path = await hostCommands.storageBackupPath()
  if (typeof path !== 'string' || path === '') return null
  await sqliteQueue().enqueue({ kind: 'backup', path })
  return path
}

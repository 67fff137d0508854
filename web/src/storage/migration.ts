// The one-time copy of the legacy IndexedDB history into the host's database. Every step is
// one operation sent alone, ahead of the queue; the legacy database is left in place.
import { idbRequest, kLegacyName, type TableName } from './legacy'
import type { StorageOperation } from './kinds'
import type { StorageAnswer } from './serializerCore'
import { kMigrationFailed, kSourceChanged } from './texts'

export const kMigrationPage = 200
const kTables: TableName[] = ['session', 'chat']

/** The migration source of an origin: "quorvane_ai:<origin>". */
export function migrationSource(origin: string): string {
  return `${kLegacyName}:${origin}`
}

export type SendAlone = (operations: StorageOperation[]) => Promise<StorageAnswer[]>

async function legacyExists(factory: IDBFactory): Promise<boolean> {
  if (typeof factory.databases === 'function') {
    return (await factory.databases()).some((info) => info.name === kLegacyName)
  }
  // Without a list of databases: opening creates an empty one, which is then dropped again.
  const request = factory.open(kLegacyName)
  let created = false
  request.onupgradeneeded = () => {
    created = true
  }
  const db = await idbRequest(request)
  db.close()
  if (created) await idbRequest(factory.deleteDatabase(kLegacyName))
  return !created
}

async function readPage(db: IDBDatabase, table: TableName, after: IDBValidKey | undefined, range: typeof IDBKeyRange): Promise<Record<string, unknown>[]> {
  const store = db.transaction(table, 'readonly').objectStore(table)
  const query = after === undefined ? null : range.lowerBound(after, true)
  return idbRequest(store.getAll(query, kMigrationPage))
}

async function rowCount(db: IDBDatabase, table: TableName): Promise<number> {
  return idbRequest(db.transaction(table, 'readonly').objectStore(table).count())
}

/**
 * Copies the legacy database of `source` into the host: status (stop when migrated), reset,
 * "session" then "chat" in pages of 200 rows in ascending id order, finish with both counts.
 * Throws the host's text or kMigrationFailed for a refused step, kSourceChanged when a store's
 * row count changed while it was read.
 */
export async function migrateLegacyData(
  send: SendAlone,
  source: string,
  factory: IDBFactory | undefined = globalThis.indexedDB,
  range: typeof IDBKeyRange = globalThis.IDBKeyRange,
): Promise<void> {
  const step = async (operation: StorageOperation): Promise<unknown> => {
    const [answer] = await send([operation])
    if (answer?.ok !== true) throw new Error(answer?.error || kMigrationFailed)
    return answer.value
  }
  if ((await step({ kind: 'migration_status', source })) === true) return
  await step({ kind: 'migration_reset', source })
  const counts: Record<TableName, number> = { session: 0, chat: 0 }
  if (factory && (await legacyExists(factory))) {
    const db = await idbRequest(factory.open(kLegacyName))
    try {
      for (const table of kTables) {
        if (!db.objectStoreNames.contains(table)) continue
        const expected = await rowCount(db, table)
        let after: IDBValidKey | undefined
        for (;;) {
          const rows = await readPage(db, table, after, range)
          if (rows.length === 0) break
          await step({ kind: 'migration_chunk', source, table, records: rows })
          counts[table] += rows.length
          after = rows[rows.length - 1]!.id as IDBValidKey
        }
        if (counts[table] !== expected) throw new Error(kSourceChanged)
      }
    } finally {
      db.close()
    }
  }
  await step({ kind: 'migration_finish', source, session: counts.session, chat: counts.chat })
}

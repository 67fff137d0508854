// The chat history's one record interface: the host's database in desktop mode, the legacy
// IndexedDB store in a plain browser, chosen on the first record call.
import { isDesktop } from '../host/detect'
import { openLegacyDatabase } from './legacy'
import { ChatRecords, kRecordMethods, type RecordMethod } from './records'
import { createSQLiteDatabase, sqliteQueue } from './sqlite'
import { topWindow } from './topWindow'

let backend: Promise<ChatRecords> | null = null

/**
 * In desktop mode, puts an exit hook on the top window (unless one is there) that waits for
 * the set-up and then calls the queue's own hook, so an exit during the set-up still flushes.
 */
function installProvisionalFlush(chosen: Promise<unknown>): void {
  const top = topWindow()
  if (top.__QVX_SQLITE_FLUSH__) return
  const provisional = async (generation: unknown): Promise<void> => {
    await chosen
    const hook = top.__QVX_SQLITE_FLUSH__
    if (hook && hook !== provisional) await hook(generation)
  }
  top.__QVX_SQLITE_FLUSH__ = provisional
}

async function chooseBackend(desktop: boolean): Promise<ChatRecords> {
  if (!desktop) return openLegacyDatabase()
  const database = createSQLiteDatabase(ChatRecords.prototype)
  sqliteQueue()
  return database
}

/** The chosen backend; the first call chooses it. */
export function chatDatabase(desktop: boolean = isDesktop): Promise<ChatRecords> {
  if (!backend) {
    // The set-up runs after this call returns, so the provisional hook is in place first.
    const chosen = Promise.resolve().then(() => chooseBackend(desktop))
    if (desktop) installProvisionalFlush(chosen)
    backend = chosen
  }
  return backend
}

/** Forgets the chosen backend (tests). */
export function resetChatDatabase(): void {
  backend = null
}

type Methods = { [K in RecordMethod]: ChatRecords[K] }

/**
 * The record interface the chat screens use. Calls made while the backend is being set up
 * wait for it and run in call order.
 */
export const chatStorage: Methods = Object.fromEntries(
  kRecordMethods.map((name) => [
    name,
    (...args: unknown[]) => chatDatabase().then((db) => (db[name] as (...a: unknown[]) => unknown).apply(db, args)),
  ]),
) as Methods

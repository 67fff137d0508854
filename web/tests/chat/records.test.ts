// The record interface the chat calls, over both backends of the storage client: the legacy
// IndexedDB store and the host's database through the queue, its worker and raw batches.
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { describe, expect, it } from 'vitest'
import type { ChatRecordStore } from '../../src/chat/records'
import { createSessionId, sessionTime } from '../../src/storage/ids'
import { openLegacyDatabase } from '../../src/storage/legacy'
import { SQLiteQueue } from '../../src/storage/queue'
import { ChatRecords } from '../../src/storage/records'
import { StorageSerializer } from '../../src/storage/serializer'
import { createSQLiteDatabase } from '../../src/storage/sqlite'
import { InProcessWorker, MemoryStorageHost } from '../storage/memoryStorage'

const session = (id: string, time: string, title = 't') => ({ id, title, time })
const message = (id: string, session_id: string, text = '') => ({ id, session_id, text, time: '', utime: 0, inversion: false })

// The host database as the page reaches it: the queue sends each batch's bytes through
// storage_batch_raw to the in-memory host.
function hostDatabase() {
  const host = new MemoryStorageHost()
  const reports: string[] = []
  const queue = new SQLiteQueue({
    serializer: new StorageSerializer(new InProcessWorker()),
    report: (error) => reports.push(error.message),
    invoke: async <T,>(cmd: string, body?: unknown) => {
      if (cmd !== 'storage_batch_raw') throw `unexpected command ${cmd}`
      return (await host.raw(body)) as T
    },
  })
  const store: ChatRecordStore = createSQLiteDatabase(ChatRecords.prototype, () => queue)
  return { host, reports, store }
}

const backends: Array<[string, () => Promise<ChatRecordStore>]> = [
  ['IndexedDB', () => openLegacyDatabase(new IDBFactory())],
  ['host database', async () => hostDatabase().store],
]

describe.each(backends)('record interface over %s', (_name, make) => {
  it('sessions come newest first; titles are cut to 50 characters; a missing id is refused', async () => {
    const store = await make()
    await store.addSession(session('a', '2026-01-01 10:00:00'))
    await store.addSession(session('b', '2026-03-01 10:00:00', 'x'.repeat(60)))
    await store.addSession(session('c', '2026-02-01 10:00:00'))
    const list = await store.getSessions()
    expect(list.map((s) => s.id)).toEqual(['b', 'c', 'a'])
    expect(list[0]!.title).toHaveLength(50)
    await expect(store.addSession(session('', 'x'))).rejects.toThrow('session id error!')
    expect(await store.getSession('nope')).toBeUndefined()
  })

  it('messages of a session in ascending id order; set replaces; clearMessage counts', async () => {
    const store = await make()
    await store.addMessage(message('2-1', 's1', 'second'))
    await store.addMessage(message('1-0', 's1', 'first'))
    await store.addMessage(message('3-0', 's2'))
    await store.setMessage({ ...message('2-1', 's1', 'second, edited') })
    expect((await store.getMessages('s1')).map((m) => m.text)).toEqual(['first', 'second, edited'])
    await expect(store.addMessage(message('x', ''))).rejects.toThrow('session id error!')
    await expect(store.setMessage(message('', 's'))).rejects.toThrow('message id error!')
    expect(await store.clearMessage('s1')).toBe(2)
    expect(await store.getMessages('s1')).toEqual([])
    expect(await store.getMessages('s2')).toHaveLength(1)
  })
})

describe('the host database', () => {
  it('sends the record as its JSON text, and a refused write fails with the host text and shows the banner', async () => {
    const { host, reports, store } = hostDatabase()
    await store.addSession(session('a', '2026-01-01 10:00:00'))
    await expect(store.addSession(session('a', '2026-01-01 10:00:00'))).rejects.toThrow('UNIQUE constraint failed')
    expect(host.batches[0]).toEqual([{ kind: 'add', table: 'session', data: '{"id":"a","title":"t","time":"2026-01-01 10:00:00"}' }])
    expect(reports).toEqual(['UNIQUE constraint failed'])
    await store.getSessions()
    expect(host.batches.at(-1)).toEqual([{ kind: 'list', table: 'session' }])
  })

  it('an answer with the wrong count fails', async () => {
    const { host, store } = hostDatabase()
    host.extraAnswers = 1
    await expect(store.getSessions()).rejects.toThrow('数据库响应数量不一致')
  })
})

describe('record ids and times', () => {
  it('session ids: 15 characters of the alphabet, the time, a number up to 1000', () => {
    expect(createSessionId(1700000000000, () => 0)).toBe('111111111111111' + '1700000000000' + '0')
    expect(createSessionId(5, () => 0.9999)).toMatch(/^Z{15}51000$/)
  })

  it('session time is local and zero-padded', () => {
    expect(sessionTime(new Date(2026, 0, 2, 3, 4, 5))).toBe('2026-01-02 03:04:05')
  })
})

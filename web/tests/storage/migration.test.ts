import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { afterEach, describe, expect, it } from 'vitest'
import { openLegacyDatabase } from '../../src/storage/legacy'
import { migrateLegacyData, migrationSource } from '../../src/storage/migration'
import { SQLiteQueue } from '../../src/storage/queue'
import { StorageSerializer } from '../../src/storage/serializer'
import { FakeHost } from '../host/fakeHost'
import { InProcessWorker, MemoryStorageHost } from './memoryStorage'

afterEach(() => FakeHost.uninstall())

const source = migrationSource('qvxapp://localhost')

function setup(factory: IDBFactory) {
  const storage = new MemoryStorageHost()
  new FakeHost().on('storage_batch_raw', (body) => storage.raw(body)).install()
  const reports: string[] = []
  const queue = new SQLiteQueue({
    serializer: new StorageSerializer(new InProcessWorker()),
    report: (error) => reports.push(error.message),
    migrate: (q) => migrateLegacyData((operations) => q.direct(operations), source, factory, IDBKeyRange),
  })
  return { storage, queue, reports }
}

async function seed(factory: IDBFactory, sessions: number, messages: number) {
  const legacy = await openLegacyDatabase(factory)
  await legacy.addSessions(Array.from({ length: sessions }, (_, i) => ({ id: `s${String(i).padStart(4, '0')}`, title: `t${i}` })))
  await legacy.addMessages(
    Array.from({ length: messages }, (_, i) => ({ id: `m${String(i).padStart(4, '0')}`, session_id: 's0000', text: `x${i}` })),
  )
  return legacy
}

function steps(storage: MemoryStorageHost): string[] {
  return storage.batches.map((batch) => {
    const [operation] = batch
    if (operation!.kind === 'migration_chunk') return `chunk ${operation!.table} ${operation!.records.length}`
    if (operation!.kind === 'migration_finish') return `finish ${operation!.session}/${operation!.chat}`
    return operation!.kind
  })
}

describe('migration of the legacy store', () => {
  it('with no legacy database: status, reset and finish with both counts 0; nothing is created', async () => {
    const factory = new IDBFactory()
    const { storage, queue } = setup(factory)
    await queue.ready
    expect(steps(storage)).toEqual(['migration_status', 'migration_reset', 'finish 0/0'])
    expect(storage.batches[0]![0]!.source).toBe('quorvane_ai:qvxapp://localhost')
    expect(await factory.databases()).toEqual([])
  })

  it('with a migrated source only the status step runs', async () => {
    const factory = new IDBFactory()
    await seed(factory, 2, 2)
    const { storage, queue } = setup(factory)
    storage.migrated.add(source)
    await queue.ready
    expect(steps(storage)).toEqual(['migration_status'])
  })

  it('reads pages of 200 in id order (two pages and a remainder) before the first write', async () => {
    const factory = new IDBFactory()
    ;(await seed(factory, 3, 450)).db.close()
    const { storage, queue } = setup(factory)
    expect(await queue.enqueue({ kind: 'list', table: 'chat', session: 's0000' })).toHaveLength(450)
    expect(steps(storage)).toEqual([
      'migration_status',
      'migration_reset',
      'chunk session 3',
      'chunk chat 200',
      'chunk chat 200',
      'chunk chat 50',
      'finish 3/450',
      'list',
    ])
    const chunks = storage.batches.filter((batch) => batch[0]!.kind === 'migration_chunk' && batch[0]!.table === 'chat')
    expect(JSON.parse(chunks[1]![0]!.records[0]).id).toBe('m0200')
    expect(storage.migrated.has(source)).toBe(true)
    expect(storage.tables.session.size).toBe(3)
    expect(await factory.databases()).toEqual([{ name: 'quorvane_ai', version: 2 }])
  })

  it('a source that changes while it is read stops the switch and fails the queue', async () => {
    const factory = new IDBFactory()
    const legacy = await seed(factory, 1, 250)
    const { storage, queue, reports } = setup(factory)
    let added = false
    storage.onBatch = async ([operation]) => {
      if (operation!.kind === 'migration_chunk' && operation!.table === 'chat' && !added) {
        added = true
        await legacy.addMessage({ id: 'm9999', session_id: 's0000', text: 'new' })
      }
    }
    const write = queue.enqueue({ kind: 'put', table: 'chat', record: { id: 'z', session_id: 's0000' } })
    const error = '迁移期间原数据库发生变化，已停止切换；原数据保留'
    await expect(write).rejects.toThrow(error)
    expect(steps(storage)).not.toContain('finish 1/251')
    expect(steps(storage).some((step) => step.startsWith('finish'))).toBe(false)
    expect(reports).toContain(error)
    expect(queue.failure?.message).toBe(error)
  })

  it('a refused step fails with its text, or the generic one', async () => {
    const factory = new IDBFactory()
    const { storage, queue } = setup(factory)
    storage.refuse = (operation) => (operation.kind === 'migration_reset' ? '' : null)
    await expect(queue.ready).rejects.toThrow('旧数据迁移失败')
  })
})

describe('the legacy store (browser backend)', () => {
  it('answers the record interface from IndexedDB', async () => {
    const legacy = await openLegacyDatabase(new IDBFactory())
    await legacy.addSession({ id: 'a', title: 'x'.repeat(60), time: '2024-01-01 00:00:00' })
    await legacy.addSession({ id: 'b', time: '2024-05-01 00:00:00' })
    expect((await legacy.getSessions()).map((s) => s.id)).toEqual(['b', 'a'])
    expect((await legacy.getSession('a'))?.title).toBe('x'.repeat(50))
    expect(await legacy.getSession('none')).toBeUndefined()
    await legacy.addMessages([
      { id: '2-1', session_id: 'a' },
      { id: '1-0', session_id: 'a' },
      { id: '3-0', session_id: 'b' },
    ])
    expect((await legacy.getMessages('a')).map((m) => m.id)).toEqual(['1-0', '2-1'])
    const seen: string[] = []
    await legacy.whileMessages('a', (m) => seen.push(m.id))
    expect(seen).toEqual(['2-1', '1-0'])
    expect(await legacy.clearMessage('a')).toBe(2)
    expect(await legacy.getMessages('a')).toEqual([])
    expect(() => legacy.session.where('session_id')).toThrow('不支持的聊天索引：session_id')
  })
})

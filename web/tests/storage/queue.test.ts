import { afterEach, describe, expect, it, vi } from 'vitest'
import type { StorageOperation } from '../../src/storage/kinds'
import { SQLiteQueue, kExitCancelledEvent } from '../../src/storage/queue'
import { StorageSerializer } from '../../src/storage/serializer'
import { kClosing, kCountMismatch, kOperationFailed } from '../../src/storage/texts'
import { FakeHost } from '../host/fakeHost'
import { Gate, InProcessWorker, MemoryStorageHost, until } from './memoryStorage'

type Target = EventTarget & { __QVX_SQLITE_FLUSH__?: (generation: unknown) => Promise<void> }

afterEach(() => {
  FakeHost.uninstall()
  vi.restoreAllMocks()
})

function setup(migrate?: (queue: SQLiteQueue) => Promise<void>) {
  const storage = new MemoryStorageHost()
  const host = new FakeHost()
    .on('storage_batch_raw', (body) => storage.raw(body))
    .on('storage_finish_exit', () => null)
    .on('storage_cancel_exit', () => null)
    .install()
  const worker = new InProcessWorker()
  const reports: string[] = []
  // What the banner shows: a report puts it up, a recovery takes it down.
  const banner = { shown: false, recoveries: 0 }
  const target: Target = new EventTarget()
  const queue = new SQLiteQueue({
    serializer: new StorageSerializer(worker),
    target,
    report: (error) => {
      reports.push(error.message)
      banner.shown = true
    },
    recover: () => {
      banner.recoveries += 1
      banner.shown = false
    },
    migrate,
  })
  return { storage, host, worker, reports, banner, target, queue }
}

const message = (id: string, text = 'hi'): StorageOperation => ({ kind: 'put', table: 'chat', record: { id, session_id: 's', text } })

function outcome(promise: Promise<unknown>): Promise<{ value?: unknown; error?: string }> {
  return promise.then(
    (value) => ({ value }),
    (error: Error) => ({ error: error.message }),
  )
}

describe('batching', () => {
  const cases: { name: string; operations: () => StorageOperation[]; batches: number[] }[] = [
    {
      name: '65 small writes leave as 64 and 1',
      operations: () => Array.from({ length: 65 }, (_, i) => message(`m${String(i).padStart(3, '0')}`)),
      batches: [64, 1],
    },
    {
      name: 'three texts of 600,000 characters leave as 2 and 1',
      operations: () => ['a', 'b', 'c'].map((id) => message(id, 'x'.repeat(600_000))),
      batches: [2, 1],
    },
    {
      name: '"info" between writes travels alone',
      operations: () => [message('a'), { kind: 'info' }, message('b')],
      batches: [1, 1, 1],
    },
    {
      name: 'a control operation first stops the batch at once',
      operations: () => [{ kind: 'flush' }, message('a'), message('b')],
      batches: [1, 2],
    },
    {
      name: 'one operation larger than the bound still goes out',
      operations: () => [message('a', 'x'.repeat(2_000_000)), message('b')],
      batches: [1, 1],
    },
  ]

  it.each(cases)('$name', async ({ operations, batches }) => {
    const { storage, queue, reports } = setup()
    const results = operations().map((operation) => queue.enqueue(operation))
    await Promise.all(results)
    expect(storage.batches.map((batch) => batch.length)).toEqual(batches)
    expect(reports).toEqual([])
  })

  it('sends records as data texts and the bytes as a raw body, and copies the record when queued', async () => {
    const { storage, host, queue } = setup()
    const record = { id: 'm1', session_id: 's', text: 'first', when: new Date(0) }
    const written = queue.enqueue({ kind: 'put', table: 'chat', record })
    record.text = 'changed later'
    await written
    expect(host.calls[0]!.args).toBeInstanceOf(ArrayBuffer)
    expect(storage.batches[0]![0]).toEqual({
      kind: 'put',
      table: 'chat',
      data: JSON.stringify({ id: 'm1', session_id: 's', text: 'first', when: '1970-01-01T00:00:00.000Z' }),
    })
    await queue.enqueue({ kind: 'bulk_add', table: 'session', records: [{ id: 'x' }, '{"id":"y"}'] })
    expect(storage.batches[1]![0]!.records).toEqual(['{"id":"x"}', '{"id":"y"}'])
  })

  it('parses "get" and "list" values and turns null into null', async () => {
    const { queue } = setup()
    await queue.enqueue(message('a', 'one'))
    expect(await queue.enqueue({ kind: 'get', table: 'chat', id: 'a' })).toMatchObject({ text: 'one' })
    expect(await queue.enqueue({ kind: 'get', table: 'chat', id: 'none' })).toBeNull()
    expect(await queue.enqueue({ kind: 'list', table: 'chat' })).toEqual([{ id: 'a', session_id: 's', text: 'one' }])
  })

  it('a write queued while a batch is in flight goes out right after it, without a new timer', async () => {
    const { storage, queue } = setup()
    const timers = vi.spyOn(globalThis, 'setTimeout')
    const starts = () => timers.mock.calls.filter(([, delay]) => delay === 4).length
    storage.gate = new Gate()
    const first = queue.enqueue(message('a'))
    await until(() => storage.batches.length === 1)
    expect(starts()).toBe(1)
    const second = queue.enqueue(message('b'))
    expect(queue.scheduled).toBe(false)
    storage.gate.open()
    await Promise.all([first, second])
    expect(storage.kinds()).toEqual([['put'], ['put']])
    expect(starts()).toBe(1)
  })
})

describe('failures', () => {
  it('one refused operation fails only its caller, with a banner; the queue stays usable', async () => {
    const { storage, queue, reports } = setup()
    storage.refuse = (operation) => (operation.kind === 'put' && JSON.parse(operation.data).id === 'b' ? 'disk says no' : null)
    const results = await Promise.all(['a', 'b', 'c'].map((id) => outcome(queue.enqueue(message(id)))))
    expect(results).toEqual([{ value: 'a' }, { error: 'disk says no' }, { value: 'c' }])
    expect(reports).toEqual(['disk says no'])
    expect(await queue.enqueue(message('d'))).toBe('d')
    expect(queue.failure).toBeNull()
  })

  it('a refusal without a text fails with the generic text', async () => {
    const { storage, queue } = setup()
    storage.refuse = () => ''
    expect(await outcome(queue.enqueue(message('a')))).toEqual({ error: kOperationFailed })
  })

  it.each<{ kind: string; operation: StorageOperation }>([
    { kind: 'move', operation: { kind: 'move', directory: '/x' } },
    { kind: 'backup', operation: { kind: 'backup', path: '/x.sqlite3' } },
    { kind: 'open_directory', operation: { kind: 'open_directory' } },
  ])('a refused $kind is left to the settings card (no banner)', async ({ operation }) => {
    const { storage, queue, reports } = setup()
    storage.refuse = () => 'refused'
    expect(await outcome(queue.enqueue(operation))).toEqual({ error: 'refused' })
    expect(reports).toEqual([])
  })

  const fatal: { name: string; arrange: (s: ReturnType<typeof setup>) => void; error: string }[] = [
    { name: 'a refused IPC call', arrange: ({ storage }) => (storage.callError = '数据库未能打开'), error: '数据库未能打开' },
    { name: 'an answer count mismatch', arrange: ({ storage }) => (storage.extraAnswers = 1), error: kCountMismatch },
    {
      name: 'a worker crash',
      arrange: ({ storage, worker }) => (storage.onBatch = () => worker.crash('worker out of memory')),
      error: 'worker out of memory',
    },
    {
      name: 'a worker crash without a message',
      arrange: ({ storage, worker }) => (storage.onBatch = () => worker.crash('')),
      error: '数据保存线程异常',
    },
  ]

  it.each(fatal)('$name fails the batch, everything queued and every later write, with a banner', async (c) => {
    const s = setup()
    c.arrange(s)
    s.storage.gate = new Gate()
    const batch = [s.queue.enqueue(message('a')), s.queue.enqueue(message('b'))]
    await until(() => s.storage.batches.length === 1)
    const queued = s.queue.enqueue(message('c'))
    s.storage.gate.open()
    const results = await Promise.all([...batch, queued].map(outcome))
    expect(results).toEqual([{ error: c.error }, { error: c.error }, { error: c.error }])
    expect(await outcome(s.queue.enqueue(message('d')))).toEqual({ error: c.error })
    expect(s.queue.failure?.message).toBe(c.error)
    expect(s.reports).toEqual([c.error])
    expect(s.storage.batches.length).toBe(1)
  })

  it.each(['database or disk is full', 'No space left on device (os error 28)'])(
    'a batch refused for a full disk ("%s") fails only its callers, with a banner; later writes go on',
    async (text) => {
      const s = setup()
      s.storage.callError = text
      const batch = [s.queue.enqueue(message('a')), s.queue.enqueue(message('b'))]
      expect(await Promise.all(batch.map(outcome))).toEqual([{ error: text }, { error: text }])
      expect(s.reports).toContain(text)
      expect(s.queue.failure).toBeNull()
      // Room again: the next write is stored.
      s.storage.callError = null
      expect(await s.queue.enqueue(message('c'))).toBe('c')
      expect(s.storage.kinds()).toEqual([['put', 'put'], ['put']])
      expect([...s.storage.tables.chat.keys()]).toEqual(['c'])
    },
  )

  describe('the banner comes down after the next batch of writes stored whole', () => {
    const fullDisk = 'database or disk is full'
    const failures: { name: string; arrange: (s: ReturnType<typeof setup>) => Promise<unknown>; error: string }[] = [
      {
        name: 'a batch refused for a full disk',
        arrange: async (s) => {
          s.storage.callError = fullDisk
          await Promise.all([s.queue.enqueue(message('a')), s.queue.enqueue(message('b'))].map(outcome))
          s.storage.callError = null
        },
        error: fullDisk,
      },
      {
        name: 'one refused write',
        arrange: async (s) => {
          s.storage.refuse = () => 'disk says no'
          await outcome(s.queue.enqueue(message('a')))
          s.storage.refuse = () => null
        },
        error: 'disk says no',
      },
      {
        name: 'a failed exit flush',
        arrange: async (s) => {
          s.storage.refuse = (operation) => (operation.kind === 'flush' ? 'checkpoint failed' : null)
          await s.target.__QVX_SQLITE_FLUSH__!(1)
          s.storage.refuse = () => null
        },
        error: 'checkpoint failed',
      },
    ]

    it.each(failures)('after $name', async (c) => {
      const s = setup()
      await c.arrange(s)
      expect(s.reports).toContain(c.error)
      expect(s.banner).toEqual({ shown: true, recoveries: 0 })
      // Reads work on a full disk too: they say nothing about saving.
      await s.queue.enqueue({ kind: 'list', table: 'chat' })
      await s.queue.enqueue({ kind: 'info' })
      expect(s.banner.shown).toBe(true)
      expect(await s.queue.enqueue(message('c'))).toBe('c')
      expect(s.banner).toEqual({ shown: false, recoveries: 1 })
      // Nothing to take down after that.
      await s.queue.enqueue(message('d'))
      expect(s.banner.recoveries).toBe(1)
    })

    it('not by a batch in which a write is refused again, nor by a refused "move"', async () => {
      const s = setup()
      s.storage.callError = fullDisk
      await outcome(s.queue.enqueue(message('a')))
      s.storage.callError = null
      s.storage.refuse = (operation) => (operation.kind === 'move' || JSON.parse(operation.data ?? '{}').id === 'c' ? 'still full' : null)
      const results = await Promise.all([message('b'), message('c')].map((operation) => outcome(s.queue.enqueue(operation))))
      expect(results).toEqual([{ value: 'b' }, { error: 'still full' }])
      expect(await outcome(s.queue.enqueue({ kind: 'move', directory: '/x' }))).toEqual({ error: 'still full' })
      expect(s.banner).toEqual({ shown: true, recoveries: 0 })
      expect(s.storage.kinds()).toEqual([['put'], ['put', 'put'], ['move']])
      await s.queue.enqueue(message('d'))
      expect(s.banner).toEqual({ shown: false, recoveries: 1 })
    })
  })

  it.each([
    { name: 'a BigInt', record: { id: 'a', n: 1n }, error: '聊天记录含 BigInt，无法保存' },
    { name: 'a cycle', record: (() => { const r: any = { id: 'a' }; r.self = { r }; return r })(), error: '聊天记录含循环引用，无法保存' },
  ])('a record with $name is refused before it is queued, with a banner', async ({ record, error }) => {
    const { storage, queue, reports } = setup()
    expect(await outcome(queue.enqueue({ kind: 'put', table: 'chat', record }))).toEqual({ error })
    expect(reports).toEqual([error])
    await queue.enqueue(message('b'))
    expect(storage.kinds()).toEqual([['put']])
  })
})

describe('exit flush', () => {
  it('waits for pending writes, then finishes with the generation passed back unchanged', async () => {
    const { storage, host, queue, target } = setup()
    const writes = [queue.enqueue(message('a')), queue.enqueue(message('b'))]
    const generation = 9_007_199_254_740_991
    const hook = target.__QVX_SQLITE_FLUSH__!(generation)
    expect(await outcome(queue.enqueue(message('late')))).toEqual({ error: kClosing })
    await Promise.all(writes)
    await hook
    expect(storage.kinds()).toEqual([['put', 'put'], ['flush']])
    expect(host.calls.filter((call) => call.cmd !== 'storage_batch_raw')).toEqual([
      { cmd: 'storage_finish_exit', args: { generation } },
    ])
  })

  it('a second call while the flush runs returns at once without calling the host', async () => {
    const { storage, host, target } = setup()
    storage.gate = new Gate()
    const first = target.__QVX_SQLITE_FLUSH__!(3)
    await until(() => storage.batches.length === 1)
    await target.__QVX_SQLITE_FLUSH__!(4)
    expect(host.commands()).toEqual(['storage_batch_raw'])
    storage.gate.open()
    await first
    expect(host.commands()).toEqual(['storage_batch_raw', 'storage_finish_exit'])
  })

  it('the cancel event reopens writes, and a late flush calls neither finish nor cancel', async () => {
    const { storage, host, queue, target, reports } = setup()
    storage.gate = new Gate()
    const hook = target.__QVX_SQLITE_FLUSH__!(5)
    await until(() => storage.batches.length === 1)
    target.dispatchEvent(new Event(kExitCancelledEvent))
    expect(queue.closing).toBe(false)
    const write = queue.enqueue(message('after'))
    storage.gate.open()
    await hook
    expect(await write).toBe('after')
    expect(host.commands().filter((cmd) => cmd !== 'storage_batch_raw')).toEqual([])
    expect(reports).toEqual([])
  })

  it('a late flush failure after the cancel event still shows the banner', async () => {
    const { storage, host, target, reports } = setup()
    storage.gate = new Gate()
    storage.refuse = (operation) => (operation.kind === 'flush' ? 'checkpoint failed' : null)
    const hook = target.__QVX_SQLITE_FLUSH__!(5)
    await until(() => storage.batches.length === 1)
    target.dispatchEvent(new Event(kExitCancelledEvent))
    storage.gate.open()
    await hook
    expect(reports).toEqual(['checkpoint failed'])
    expect(host.commands().filter((cmd) => cmd !== 'storage_batch_raw')).toEqual([])
  })

  it.each([
    { name: 'the flush fails', arrange: (s: MemoryStorageHost, h: FakeHost) => (s.refuse = (o) => (o.kind === 'flush' ? 'checkpoint failed' : null)), error: 'checkpoint failed' },
    { name: 'the finish call fails', arrange: (_: MemoryStorageHost, h: FakeHost) => h.on('storage_finish_exit', () => { throw '本次退出已取消' }), error: '本次退出已取消' },
  ])('when $name: banner, cancel with the text and generation, writes accepted again', async ({ arrange, error }) => {
    const { storage, host, queue, target, reports } = setup()
    host.on('storage_cancel_exit', () => {
      throw 'ignored'
    })
    arrange(storage, host)
    await target.__QVX_SQLITE_FLUSH__!(11)
    expect(reports).toEqual([error])
    expect(host.calls.find((call) => call.cmd === 'storage_cancel_exit')?.args).toEqual({ message: error, generation: 11 })
    expect(queue.closing).toBe(false)
    expect(await queue.enqueue(message('again'))).toBe('again')
  })

  it('refused writes while closing show no banner', async () => {
    const { storage, queue, target, reports } = setup()
    storage.gate = new Gate()
    const hook = target.__QVX_SQLITE_FLUSH__!(1)
    expect(await outcome(queue.enqueue(message('x')))).toEqual({ error: kClosing })
    storage.gate.open()
    await hook
    expect(reports).toEqual([])
  })
})

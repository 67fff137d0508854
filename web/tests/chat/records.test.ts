import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { describe, expect, it } from 'vitest'
import { hostRecordStore, newSessionId, openIndexedDbStore, sessionTime, type ChatRecordStore } from '../../src/chat/records'

const session = (id: string, time: string, title = 't') => ({ id, title, time })
const message = (id: string, session_id: string, text = '') => ({ id, session_id, text, time: '', utime: 0, inversion: false })

// The host's operation language, answered from memory as the host's chat database would.
function memoryHost() {
  const tables = { session: new Map<string, string>(), chat: new Map<string, string>() }
  const batches: unknown[] = []
  const send = async (bytes: Uint8Array) => {
    const { operations } = JSON.parse(new TextDecoder().decode(bytes)) as { operations: Array<Record<string, string>> }
    batches.push(operations)
    const answers = operations.map((op) => {
      const table = tables[op.table as 'session' | 'chat']
      switch (op.kind) {
        case 'add':
        case 'put': {
          const id = JSON.parse(op.data!).id as string
          if (op.kind === 'add' && table.has(id)) return { ok: false, error: 'UNIQUE constraint failed' }
          table.set(id, op.data!)
          return { ok: true, value: id }
        }
        case 'get':
          return { ok: true, value: table.get(op.id!) ?? null }
        case 'list':
          return { ok: true, value: [...table.entries()].filter(([, v]) => !op.session || JSON.parse(v).session_id === op.session).sort(([a], [b]) => (a < b ? -1 : 1)).map(([, v]) => v) }
        case 'delete':
          table.delete(op.id!)
          return { ok: true, value: null }
        case 'delete_session': {
          let count = 0
          for (const [id, v] of table) if (JSON.parse(v).session_id === op.session) (table.delete(id), count++)
          return { ok: true, value: count }
        }
        default:
          return { ok: false, error: '' }
      }
    })
    return Array.from(new TextEncoder().encode(JSON.stringify(answers)))
  }
  return { tables, batches, send }
}

const backends: Array<[string, () => Promise<ChatRecordStore>]> = [
  ['IndexedDB', () => openIndexedDbStore(new IDBFactory())],
  ['host database', async () => hostRecordStore(memoryHost().send)],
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

describe('hostRecordStore', () => {
  it('sends one operation per batch with the record as JSON text, and fails with the host text', async () => {
    const host = memoryHost()
    const store = hostRecordStore(host.send)
    await store.addSession(session('a', '2026-01-01 10:00:00'))
    await expect(store.addSession(session('a', '2026-01-01 10:00:00'))).rejects.toThrow('UNIQUE constraint failed')
    expect(host.batches[0]).toEqual([{ kind: 'add', table: 'session', data: '{"id":"a","title":"t","time":"2026-01-01 10:00:00"}' }])
    await store.getSessions()
    expect(host.batches.at(-1)).toEqual([{ kind: 'list', table: 'session' }])
  })

  it('an answer with the wrong count fails', async () => {
    const store = hostRecordStore(async () => Array.from(new TextEncoder().encode('[]')))
    await expect(store.getSessions()).rejects.toThrow('数据库响应数量不一致')
  })
})

describe('record ids and times', () => {
  it('session ids: 15 characters of the alphabet, the time, a number up to 1000', () => {
    expect(newSessionId(1700000000000, () => 0)).toBe('111111111111111' + '1700000000000' + '0')
    expect(newSessionId(5, () => 0.9999)).toMatch(/^Z{15}51000$/)
  })

  it('session time is local and zero-padded', () => {
    expect(sessionTime(new Date(2026, 0, 2, 3, 4, 5))).toBe('2026-01-02 03:04:05')
  })
})

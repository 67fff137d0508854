import { describe, expect, it } from 'vitest'
import { accountKey, kForeignSession, ownedRecordStore, ownerOf } from '../../src/chat/ownership'
import type { ChatRecordStore } from '../../src/chat/records'
import type { ChatRecord } from '../../src/storage/records'

const copy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T))

// The record interface over two maps, as the storage client answers (copies in, copies out).
function memoryStore(seed: ChatRecord[] = [], seedMessages: ChatRecord[] = []) {
  const sessions = new Map<string, ChatRecord>(seed.map((s) => [s.id, copy(s)]))
  const messages = new Map<string, ChatRecord>(seedMessages.map((m) => [m.id, copy(m)]))
  const writes: string[] = []
  const store: ChatRecordStore = {
    getSessions: async () => [...sessions.values()].map(copy),
    getSession: async (id) => copy(sessions.get(id)),
    addSession: async (s) => (writes.push(`add ${s.id}`), sessions.set(s.id, copy(s)), s.id),
    setSession: async (s) => (writes.push(`set ${s.id}`), sessions.set(s.id, copy(s)), s.id),
    delSession: async (id) => void sessions.delete(id),
    getMessages: async (id) => [...messages.values()].filter((m) => m.session_id === id),
    addMessage: async (m) => (messages.set(m.id, copy(m)), m.id),
    setMessage: async (m) => (messages.set(m.id, copy(m)), m.id),
    delMessage: async (id) => void messages.delete(id),
    clearMessage: async () => 0,
  }
  return { store, sessions, writes }
}

describe('accountKey', () => {
  it.each([
    ['signed out', null, undefined],
    ['no user record', { token: 't', user: null }, undefined],
    ['the user id', { token: 't', user: { id: 'u-1', email: 'a@x.test' } }, 'id:u-1'],
    ['a numeric id', { token: 't', user: { id: 42 } }, 'id:42'],
    ['the address when there is no id', { token: 't', user: { email: ' A@X.test ' } }, 'email:a@x.test'],
    ['neither', { token: 't', user: { nickname: 'a' } }, undefined],
  ])('%s', (_name, record, key) => {
    expect(accountKey(record as never)).toBe(key)
  })
})

describe('ownedRecordStore', () => {
  const titles = (list: ChatRecord[]) => list.map((s) => s.title).sort()

  it('each account lists only its own conversations, and its own again after another signed in', async () => {
    const { store } = memoryStore()
    let account: string | undefined = 'id:a'
    const owned = ownedRecordStore(store, () => account)
    await owned.addSession({ id: 's1', title: 'of a', time: '1' })
    account = undefined
    expect(await owned.getSessions()).toEqual([])
    account = 'id:b'
    expect(await owned.getSessions()).toEqual([])
    await owned.addSession({ id: 's2', title: 'of b', time: '2' })
    expect(titles(await owned.getSessions())).toEqual(['of b'])
    account = 'id:a'
    expect(titles(await owned.getSessions())).toEqual(['of a'])
  })

  it('records without an owner are claimed by the first account that lists them', async () => {
    const { store, sessions, writes } = memoryStore([
      { id: 'old1', title: 'before', time: '1' },
      { id: 'old2', title: 'also before', time: '2' },
      { id: 'b1', title: 'of b', time: '3', owner: 'id:b' },
    ])
    let account: string | undefined
    const owned = ownedRecordStore(store, () => account)
    // Signed out, the unclaimed ones show (as before owners existed) and nothing is written.
    expect(titles(await owned.getSessions())).toEqual(['also before', 'before'])
    expect(writes).toEqual([])
    account = 'id:a'
    const listed = await owned.getSessions()
    expect(titles(listed)).toEqual(['also before', 'before'])
    expect(listed.every((s) => s.owner === 'id:a')).toBe(true)
    expect(writes.sort()).toEqual(['set old1', 'set old2'])
    expect([ownerOf(sessions.get('old1')), ownerOf(sessions.get('old2')), ownerOf(sessions.get('b1'))]).toEqual(['id:a', 'id:a', 'id:b'])
    account = 'id:c'
    expect(await owned.getSessions()).toEqual([])
    account = undefined
    expect(await owned.getSessions()).toEqual([])
  })

  it("another account's session and its messages cannot be read, and a stale write of it is refused", async () => {
    const { store, sessions } = memoryStore(
      [{ id: 'a1', title: 'of a', time: '1', owner: 'id:a' }],
      [{ id: 'm1', session_id: 'a1', text: 'secret' }],
    )
    const owned = ownedRecordStore(store, () => 'id:b')
    expect(await owned.getSession('a1')).toBeUndefined()
    expect(await owned.getMessages('a1')).toEqual([])
    await expect(owned.setSession({ id: 'a1', title: 'renamed', time: '1', owner: 'id:a' })).rejects.toThrow(kForeignSession)
    expect(sessions.get('a1')!.title).toBe('of a')
    // A session not stored yet (a new chat) still reads its messages.
    expect(await owned.getMessages('new')).toEqual([])
  })

  it('writes stamp the account; signed out they carry no owner', async () => {
    const { store, sessions } = memoryStore()
    let account: string | undefined = 'id:a'
    const owned = ownedRecordStore(store, () => account)
    const record = { id: 's1', title: 't', time: '1' }
    await owned.addSession(record)
    expect(record).toEqual({ id: 's1', title: 't', time: '1' })
    expect(sessions.get('s1')!.owner).toBe('id:a')
    await owned.setSession({ id: 's1', title: 'renamed', time: '1' })
    expect(sessions.get('s1')).toMatchObject({ title: 'renamed', owner: 'id:a' })
    account = undefined
    await owned.addSession({ id: 's2', title: 'anonymous', time: '2', owner: 'id:a' }).catch(() => {})
    await owned.setSession({ id: 's3', title: 'anonymous', time: '3' })
    expect('owner' in sessions.get('s3')!).toBe(false)
  })
})

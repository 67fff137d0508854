// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { chatDatabase, chatStorage, resetChatDatabase } from '../../src/storage/database'
import { kBannerId, showStorageError } from '../../src/storage/banner'
import { setLanguage } from '../../src/shared/appSetting'
import { FakeHost } from '../host/fakeHost'
import { InProcessWorker, MemoryStorageHost, until } from './memoryStorage'

// The page decides desktop mode once, when its modules load.
vi.hoisted(() => {
  ;(globalThis as { __QVX_DESKTOP__?: boolean }).__QVX_DESKTOP__ = true
})

let storage: MemoryStorageHost
let host: FakeHost
let workers: InProcessWorker[]

beforeEach(() => {
  setLanguage('zh-CN')
  storage = new MemoryStorageHost()
  host = new FakeHost()
    .on('storage_batch_raw', (body) => storage.raw(body))
    .on('storage_finish_exit', () => null)
    .install()
  workers = []
  vi.stubGlobal(
    'Worker',
    class extends InProcessWorker {
      constructor() {
        super()
        workers.push(this)
      }
    },
  )
})

afterEach(() => {
  vi.unstubAllGlobals()
  FakeHost.uninstall()
  resetChatDatabase()
  const win = window as any
  delete win.__QVX_SQLITE_QUEUE__
  delete win.__QVX_SQLITE_FLUSH__
  document.body.replaceChildren()
  setLanguage('system')
})

describe('the desktop backend', () => {
  it('is chosen once; calls made during the set-up run in call order', async () => {
    const first = chatStorage.addSession({ id: 's1', title: 'one', time: '2024-01-01 00:00:00' })
    const second = chatStorage.setSession({ id: 's1', title: 't'.repeat(60), time: '2024-01-01 00:00:00' })
    const read = chatStorage.getSession('s1')
    expect(await first).toBe('s1')
    expect(await second).toBe('s1')
    expect((await read)?.title).toBe('t'.repeat(50))
    expect(await chatDatabase()).toBe(await chatDatabase())
    expect(workers).toHaveLength(1)
    expect(storage.kinds().slice(-1)).toEqual([['add', 'put', 'get']])
  })

  it('answers the record interface from the host database', async () => {
    await chatStorage.addSessions([
      { id: 'a', time: '2024-01-01 10:00:00' },
      { id: 'b', time: '2024-02-01 10:00:00' },
    ])
    expect((await chatStorage.getSessions()).map((s) => s.id)).toEqual(['b', 'a'])
    expect(await chatStorage.getSession('missing')).toBeUndefined()
    await chatStorage.addMessages([
      { id: '1-0', session_id: 'a', text: 'x' },
      { id: '2-1', session_id: 'a', text: 'y' },
      { id: '3-0', session_id: 'b', text: 'z' },
    ])
    expect((await chatStorage.getMessages('a')).map((m) => m.id)).toEqual(['1-0', '2-1'])
    const seen: string[] = []
    await chatStorage.whileMessages('a', (m) => seen.push(m.id))
    expect(seen).toEqual(['2-1', '1-0'])
    await expect(chatStorage.addMessage({ id: '4-0' })).rejects.toThrow('session id error!')
    await expect(chatStorage.setMessage({ session_id: 'a' })).rejects.toThrow('message id error!')
    await expect(chatStorage.addSession({ title: 'no id' })).rejects.toThrow('session id error!')
    expect(await chatStorage.clearMessage('a')).toBe(2)
    expect(await chatStorage.getMessage('3-0')).toMatchObject({ text: 'z' })
  })

  it.each([
    { table: 'session' as const, index: 'session_id' },
    { table: 'chat' as const, index: 'time' },
  ])('where($index) on $table fails at once', async ({ table, index }) => {
    const db = await chatDatabase()
    expect(() => db[table].where(index)).toThrow(`不支持的聊天索引：${index}`)
  })

  it('puts a provisional exit hook first, which flushes through the queue once it exists', async () => {
    const chosen = chatDatabase()
    const provisional = (window as any).__QVX_SQLITE_FLUSH__
    expect(typeof provisional).toBe('function')
    const exit = provisional(2)
    await chosen
    expect((window as any).__QVX_SQLITE_FLUSH__).not.toBe(provisional)
    await exit
    await until(() => host.commands().includes('storage_finish_exit'))
    expect(host.calls.find((call) => call.cmd === 'storage_finish_exit')?.args).toEqual({ generation: 2 })
  })
})

describe('the error banner', () => {
  it('is one alert element whose text is set as text, never markup', () => {
    const hostileText = '<img src=x onerror="window.__owned = 1">磁盘已满'
    showStorageError('first')
    showStorageError(hostileText)
    const banners = document.querySelectorAll(`#${kBannerId}`)
    expect(banners).toHaveLength(1)
    const banner = banners[0] as HTMLElement
    expect(banner.getAttribute('role')).toBe('alert')
    expect(banner.textContent).toBe(`聊天数据保存失败，请保留当前窗口并导出记录。\n${hostileText}`)
    expect(banner.querySelector('img')).toBeNull()
    expect(banner.style.zIndex).toBe('2147483647')
    expect(banner.style.whiteSpace).toBe('pre-wrap')
  })

  it('a full disk puts it up; the next message stored takes it down', async () => {
    await chatStorage.getSessions() // the migration has run
    storage.callError = 'database or disk is full'
    await expect(chatStorage.addMessage({ id: '1-0', session_id: 's', text: 'on a full disk' })).rejects.toThrow('database or disk is full')
    await until(() => document.getElementById(kBannerId) !== null)
    expect(document.getElementById(kBannerId)?.textContent).toContain('database or disk is full')
    storage.callError = null
    expect(await chatStorage.addMessage({ id: '2-0', session_id: 's', text: 'room again' })).toBe('2-0')
    expect(document.getElementById(kBannerId)).toBeNull()
  })

  it('is shown for a refused write and not for a refused backup', async () => {
    storage.refuse = (operation) => (operation.kind === 'backup' ? 'backup refused' : operation.kind === 'put' ? 'write refused' : null)
    host.on('storage_backup_path', () => '/backups/one.sqlite3')
    const { backupStorage } = await import('../../src/storage/sqlite')
    await expect(backupStorage()).rejects.toThrow('backup refused')
    expect(document.getElementById(kBannerId)).toBeNull()
    await expect(chatStorage.setMessage({ id: '1', session_id: 's' })).rejects.toThrow('write refused')
    expect(document.getElementById(kBannerId)?.textContent).toContain('write refused')
  })
})

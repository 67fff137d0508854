// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { toasts, dismissAllToasts } from '../../src/components/toast'
import { setLanguage } from '../../src/shared/appSetting'
import StorageDirectoryCard from '../../src/storage/StorageDirectoryCard.vue'
import { kBannerId } from '../../src/storage/banner'
import { FakeHost } from '../host/fakeHost'
import { mountApp, unmountApp } from '../support/mountedApp'
import { Gate, InProcessWorker, MemoryStorageHost, until } from './memoryStorage'

let storage: MemoryStorageHost
let host: FakeHost
const clipboard = navigator.clipboard

beforeEach(() => {
  setLanguage('zh-CN')
  storage = new MemoryStorageHost()
  host = new FakeHost().on('storage_batch_raw', (body) => storage.raw(body)).install()
  vi.stubGlobal('Worker', InProcessWorker)
})

afterEach(() => {
  unmountApp()
  vi.unstubAllGlobals()
  FakeHost.uninstall()
  delete (window as any).__QVX_SQLITE_QUEUE__
  delete (window as any).__QVX_SQLITE_FLUSH__
  dismissAllToasts()
  document.body.replaceChildren()
  setLanguage('system')
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
})

async function mount() {
  mountApp(StorageDirectoryCard)
  await until(() => document.querySelector('[data-testid="storage-path"]') !== null)
  await nextTick()
}

const $ = (selector: string) => document.querySelector(selector) as HTMLElement
const button = (action: string) => $(`[data-action="${action}"]`) as HTMLButtonElement
const toastTexts = () => toasts.map((toast) => `${toast.kind}: ${toast.text}`)

describe('the storage settings card', () => {
  it('shows the folder, its counts and the texts', async () => {
    storage.tables.session.set('a', '{"id":"a"}')
    storage.tables.chat.set('1', '{"id":"1","session_id":"a"}')
    mountApp(StorageDirectoryCard)
    expect($('[data-testid="storage-hint"]').textContent).toBe('更换位置会迁移数据，原文件保留')
    expect(button('change').textContent?.trim()).toBe('选择位置')
    await until(() => document.querySelector('[data-testid="storage-path"]') !== null)
    await nextTick()
    expect($('.qvx-card-title').textContent).toBe('聊天数据目录')
    expect($('.qvx-card-description').textContent).toBe('保存会话和消息，支持更换位置与独立备份')
    expect($('[data-testid="storage-path"]').textContent).toBe('/data/chat')
    expect($('[data-testid="storage-hint"]').textContent).toBe('1 个会话 · 1 条消息')
    expect(button('change').textContent?.trim()).toBe('更改')
  })

  it.each([
    { name: 'a chosen folder moves the database', folder: '/mnt/new', toast: ['success: 聊天数据库已复制、校验并切换，原目录数据已保留'], path: '/mnt/new' },
    { name: 'a cancelled dialog changes nothing', folder: null, toast: [], path: '/data/chat' },
  ])('$name', async ({ folder, toast, path }) => {
    host.on('storage_pick_directory', () => folder)
    await mount()
    button('change').click()
    // Settled: the dialog answered, the card idle again with the folder it ends on and the toast
    // it gives (a move's toast comes after its copy, later than the dialog's answer).
    await until(
      () =>
        host.commands().includes('storage_pick_directory') &&
        !button('backup').disabled &&
        $('[data-testid="storage-path"]').textContent === path &&
        toasts.length === toast.length,
    )
    expect(toastTexts()).toEqual(toast)
    expect($('[data-testid="storage-path"]').textContent).toBe(path)
  })

  it('a refused move is a toast with the host text, not the banner', async () => {
    host.on('storage_pick_directory', () => '/mnt/bad')
    storage.refuse = (operation) => (operation.kind === 'move' ? '请选择有效的本地目录' : null)
    await mount()
    button('change').click()
    await until(() => toasts.length > 0)
    expect(toastTexts()).toEqual(['error: 请选择有效的本地目录'])
    expect(document.getElementById(kBannerId)).toBeNull()
  })

  it('move and backup share one busy flag; a second click does nothing', async () => {
    const dialog = new Gate()
    host.on('storage_backup_path', async () => {
      await dialog.wait()
      return '/backups/chat.sqlite3'
    })
    host.on('storage_pick_directory', () => '/mnt/other')
    await mount()
    button('backup').click()
    await nextTick()
    expect(button('backup').disabled).toBe(true)
    expect(button('open').disabled).toBe(true)
    button('change').click()
    button('backup').click()
    dialog.open()
    await until(() => toasts.length > 0)
    expect(toastTexts()).toEqual(['success: 聊天数据库备份完成'])
    expect(host.commands().filter((cmd) => cmd !== 'storage_batch_raw')).toEqual(['storage_backup_path'])
    expect(storage.batches.flat().filter((op) => op.kind === 'backup')).toEqual([{ kind: 'backup', path: '/backups/chat.sqlite3' }])
    expect(button('backup').disabled).toBe(false)
  })

  it('opens the folder through the queue', async () => {
    await mount()
    button('open').click()
    await until(() => storage.kinds().some((kinds) => kinds[0] === 'open_directory'))
  })

  it.each([
    { name: 'copies the path', clipboard: { writeText: async () => {} }, toast: 'success: 路径已复制' },
    { name: 'reports a failed copy', clipboard: { writeText: async () => Promise.reject(new Error('denied')) }, toast: 'error: 复制失败，请选择路径后手动复制' },
  ])('$name', async ({ clipboard: fake, toast }) => {
    Object.defineProperty(navigator, 'clipboard', { value: fake, configurable: true })
    await mount()
    button('copy').click()
    await until(() => toasts.length > 0)
    expect(toastTexts()).toEqual([toast])
  })
})

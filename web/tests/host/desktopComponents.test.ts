// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick, type Component } from 'vue'
import DirectoryAccess from '../../src/host/components/DirectoryAccess.vue'
import LocalService from '../../src/host/components/LocalService.vue'
import UpdateOverlay from '../../src/host/components/UpdateOverlay.vue'
import { initialOverlay } from '../../src/host/update'
import { setLanguage } from '../../src/shared/appSetting'
import { useChineseTexts } from '../support/language'
import { mountApp, unmountApp } from '../support/mountedApp'
import { FakeHost, settle } from './fakeHost'

useChineseTexts()
afterEach(() => {
  unmountApp()
  FakeHost.uninstall()
  document.body.replaceChildren()
  vi.useRealTimers()
})

function mount(component: Component, props: Record<string, unknown> = {}): HTMLElement {
  return mountApp(component, props)
}

async function flush(): Promise<void> {
  for (let i = 0; i < 4; i++) {
    await settle()
    await nextTick()
  }
}

describe('LocalService', () => {
  it.each([
    [{ url: 'ws://127.0.0.1:17860/v1', running: true, error: null }, '运行中，网页可直接连接', ''],
    [{ url: 'ws://127.0.0.1:17860/v1', running: false, error: 'Address already in use' }, '未启动，聊天及其他功能可继续使用', 'Address already in use'],
  ])('shows the state of %j', async (answer, status, error) => {
    const host = new FakeHost().on('bridge_info', () => answer).install()
    const root = mount(LocalService)
    await flush()
    expect(root.querySelector('[data-testid="local-service-status"]')!.textContent!.trim()).toBe(status)
    expect(root.querySelector('[data-testid="local-service-url"]')!.textContent).toBe(answer.url)
    expect(root.querySelector('[data-testid="local-service-error"]')?.textContent ?? '').toBe(error)
    expect(host.calls).toEqual([{ cmd: 'bridge_info', args: { retry: false } }])
  })

  it('retry asks with retry true and shows a failed call in red', async () => {
    let fail = false
    const host = new FakeHost()
      .on('bridge_info', () => {
        if (fail) throw '应用正在退出'
        return { running: false, error: null }
      })
      .install()
    const root = mount(LocalService)
    await flush()
    fail = true
    ;(root.querySelector('[data-action="retry-local-service"]') as HTMLButtonElement).click()
    await flush()
    expect(host.calls.at(-1)).toEqual({ cmd: 'bridge_info', args: { retry: true } })
    expect(root.querySelector('[data-testid="local-service-error"]')!.textContent).toBe('应用正在退出')
  })
})

describe('DirectoryAccess', () => {
  function host(): FakeHost & { emit: (event: string, payload: unknown) => void } {
    const fake = new FakeHost() as FakeHost & { emit: (event: string, payload: unknown) => void }
    const handlers = new Map<string, number>()
    let next = 1
    fake
      .on('plugin:event|listen', (args) => {
        handlers.set(args.event, args.handler)
        return next++
      })
      .on('plugin:event|unlisten', () => null)
      .on('directory_access_respond', () => null)
    fake.emit = (event, payload) => fake.runCallback(handlers.get(event)!, { event, id: 0, payload })
    return fake.install()
  }

  it('listens to nothing on a Linux platform string', async () => {
    const fake = host()
    mount(DirectoryAccess, { platform: 'Linux x86_64' })
    await flush()
    expect(fake.calls).toEqual([])
  })

  it('on Windows: a request opens the dialog; each request is answered once; a late one is ignored', async () => {
    const fake = host()
    mount(DirectoryAccess, { platform: 'Win32' })
    await flush()
    expect(fake.calls.map((c) => (c.args as { event: string }).event)).toEqual(['directory-access-finished', 'directory-access-request'])
    fake.emit('directory-access-request', { id: 'a', deadline: Date.now() + 60_000, path: 'C:\\data', directory: true })
    fake.emit('directory-access-request', { id: 'late', deadline: Date.now() - 1, path: 'C:\\x', directory: false })
    await flush()
    const dialogs = document.querySelectorAll('[data-testid="directory-access"]')
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0]!.textContent).toContain('C:\\data')
    expect(dialogs[0]!.textContent).toContain('授权适用于该文件夹及其子项')
    const allow = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '授权并继续')!
    allow.click()
    allow.click()
    await flush()
    expect(fake.calls.filter((c) => c.cmd === 'directory_access_respond')).toEqual([
      { cmd: 'directory_access_respond', args: { id: 'a', allowed: true } },
    ])
  })

  it('unmounting answers every pending request false and unsubscribes', async () => {
    const fake = host()
    mount(DirectoryAccess, { platform: 'Win32' })
    await flush()
    fake.emit('directory-access-request', { id: 'b', deadline: Date.now() + 60_000, path: 'C:\\y', directory: false })
    await flush()
    unmountApp()
    await flush()
    expect(fake.calls.filter((c) => c.cmd !== 'plugin:event|listen').map((c) => [c.cmd, c.args])).toEqual(
      expect.arrayContaining([
        ['directory_access_respond', { id: 'b', allowed: false }],
        ['plugin:event|unlisten', { event: 'directory-access-request', eventId: 2 }],
      ]),
    )
  })
})

describe('UpdateOverlay', () => {
  it('shows the failure dialog in English with the error text as it came', async () => {
    setLanguage('en-US')
    try {
      const dialog = { title: '更新失败', content: 'HTTP 404\n可前往下载页面手动安装。', positive: '前往下载', closable: true }
      mount(UpdateOverlay, { state: initialOverlay(), dialog })
      await flush()
      const shown = document.querySelector('[data-testid="update-dialog"]')
      expect(shown?.querySelector('h2')?.textContent).toBe('Update failed')
      expect(shown?.querySelector('.qvx-update-content')?.textContent).toBe('HTTP 404\nYou can install it by hand from the download page.')
      expect(shown?.querySelector('[data-action="update-yes"]')?.textContent).toBe('Go to download')
    } finally {
      setLanguage('zh-CN')
    }
  })
})

// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { availableTabs, chosenTab, kSettingsTabs, searchTabs } from '../../src/settings/tabs'
import { FakeHost } from '../host/fakeHost'

describe('the settings tabs', () => {
  it('the local environment tab follows storage and exists only in the desktop host', () => {
    expect(kSettingsTabs.map((tab) => [tab.key, tab.group])).toEqual([
      ['storage', '应用设置'],
      ['local-environment', '应用设置'],
      ['local-service', '应用设置'],
    ])
    expect(availableTabs(false)).toEqual([])
    expect(availableTabs(true).map((tab) => tab.key)).toEqual(['storage', 'local-environment', 'local-service'])
  })

  it.each([
    ['python', ['local-environment']],
    ['NPM 下载源', ['local-environment']],
    ['路径', ['storage', 'local-environment']],
    ['本地环境', ['local-environment']],
    ['', ['storage', 'local-environment', 'local-service']],
    ['重试', ['local-service']],
    ['docker', []],
  ])('searching %j finds %j', (text, keys) => {
    expect(searchTabs(kSettingsTabs, text).map((tab) => tab.key)).toEqual(keys)
  })

  it.each([
    ['local-environment', 'local-environment'],
    ['nope', 'storage'],
    [undefined, 'storage'],
  ])('the query tab %j shows %s', (query, key) => {
    expect(chosenTab(kSettingsTabs, query)?.key).toBe(key)
  })
})

let app: App | undefined
afterEach(() => {
  app?.unmount()
  app = undefined
  FakeHost.uninstall()
  vi.resetModules()
  document.body.replaceChildren()
})

describe('the API console inside the desktop host', () => {
  it('with the bridge unreachable says the local API is unavailable, without the link', async () => {
    new FakeHost().install()
    vi.resetModules()
    const { setLanguage } = await import('../../src/shared/appSetting')
    setLanguage('zh-CN')
    const { default: ApiConsoleView } = await import('../../src/settings/ApiConsoleView.vue')
    ;(window as any).__QVX_BRIDGE_CLIENT__ = { call: () => Promise.reject(new Error('连接失败')) }
    const realFetch = globalThis.fetch
    globalThis.fetch = async () => new Response('{"code":1,"data":[]}')
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }, { path: '/api', name: 'API Start', component: ApiConsoleView }] })
    await router.push('/api')
    const root = document.createElement('div')
    document.body.append(root)
    app = createApp({ template: '<RouterView />' }).use(router)
    app.mount(root)
    try {
      await vi.waitFor(() => expect(root.querySelector('[data-testid="local-api-state"]')?.textContent).toBe('本地 API 服务暂不可用，请稍后重试。'), {
        timeout: 30_000,
      })
    } finally {
      globalThis.fetch = realFetch
      delete (window as any).__QVX_BRIDGE_CLIENT__
      setLanguage('system')
    }
    expect(root.querySelector('[data-action="open-client"]')).toBeNull()
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import ApiConsoleView from '../../src/settings/ApiConsoleView.vue'
import { serviceClient, setServiceClient } from '../../src/service/client'
import { dismissSignIn, signedIn, signInRequested, signOut } from '../../src/service/session'
import { flush as flushRounds, mountApp, unmountApp, useMountedApp } from '../support/mountedApp'

const userAgent = navigator.userAgent
const realFetch = globalThis.fetch

useMountedApp(() => {
  delete (window as any).__QVX_BRIDGE_CLIENT__
  delete (window as any).__QVX_SERVICE_URL__
  globalThis.fetch = realFetch
  Object.defineProperty(navigator, 'userAgent', { value: userAgent, configurable: true })
  setServiceClient(undefined)
  signOut()
  dismissSignIn()
})

const flush = () => flushRounds(5)

/** Mounts the console at `hash` with a bridge client whose "api_info" answers `apiInfo`. */
async function mount(hash: string, apiInfo: () => Promise<unknown>) {
  const calls: string[] = []
  ;(window as any).__QVX_BRIDGE_CLIENT__ = {
    call: (method: string) => {
      calls.push(method)
      return apiInfo()
    },
  }
  const models = [{ model: 'claude-sonnet-4-5', input_price: '3', output_price: 15, input_types: 3, outoput_types: 1, allow_gift: 1 }]
  ;(globalThis as any).fetch = async () => new Response(JSON.stringify({ code: 1, data: { list: models } }), { status: 200 })
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }, { path: '/api', name: 'API Start', component: ApiConsoleView }] })
  await router.push(`/api${hash}`)
  const root = mountApp({ template: '<RouterView />' }, null, (app) => app.use(router))
  await router.isReady()
  await flush()
  return { root, calls, router }
}

describe('the API console', () => {
  it('in a browser tab without the client: the text and the link to open it', async () => {
    const { root, calls } = await mount('', () => Promise.reject(new Error('连接失败')))
    expect(calls).toEqual(['api_info'])
    expect(root.querySelector('[data-testid="local-api-state"]')?.textContent).toContain('未检测到客户端，请先打开客户端。')
    expect(root.querySelector('[data-action="open-client"]')?.getAttribute('href')).toBe('quorvane://bridge/open')
    expect(root.querySelector('[data-model="claude-sonnet-4-5"] [data-price="input"]')?.textContent).toBe('$3')
  })

  it('with the client: its address; an answer without url counts as unavailable', async () => {
    const running = await mount('', async () => ({ url: 'http://127.0.0.1:17860/api' }))
    expect(running.root.querySelector('[data-testid="local-api-state"]')?.textContent).toBe('客户端已启动')
    expect(running.root.querySelector('[data-testid="local-api-address"]')?.textContent).toBe('http://127.0.0.1:17860/api')
    unmountApp()
    const empty = await mount('', async () => ({}))
    expect(empty.root.querySelector('[data-testid="local-api-state"]')?.textContent).toContain('未检测到客户端')
  })

  it.each(['#usage', '#wallet', '#keys'])('%s asks for a login first', async (hash) => {
    const { root } = await mount(hash, async () => ({ url: 'u' }))
    expect(root.querySelector('[data-testid="api-login"]')).not.toBeNull()
    expect(root.querySelector(`[data-tab="${hash.slice(1)}"][aria-selected="true"]`)).not.toBeNull()
  })

  it('switching tabs replaces the route with the same query and the new hash', async () => {
    const { root, router } = await mount('?from=menu', async () => ({ url: 'u' }))
    ;(root.querySelector('[data-tab="wallet"]') as HTMLButtonElement).click()
    await flush()
    expect(router.currentRoute.value.fullPath).toBe('/api?from=menu#wallet')
  })

  it('on a phone nothing is asked of the client and no local API section is shown', async () => {
    Object.defineProperty(navigator, 'userAgent', { value: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', configurable: true })
    const { root, calls } = await mount('', async () => ({ url: 'u' }))
    expect(calls).toEqual([])
    expect(root.querySelector('[data-testid="local-api"]')).toBeNull()
    expect(root.querySelector('[data-model]')).not.toBeNull()
  })
})

describe('the account tabs', () => {
  // The page's service client with its transport answering per path from `answers`.
  function serve(answers: Record<string, unknown>) {
    const asked: string[] = []
    setServiceClient(undefined)
    serviceClient().defaults.adapter = async (config) => {
      const path = `${String(config.method).toUpperCase()} ${config.url}`
      asked.push(path)
      const data = answers[path] ?? { code: 0, msg: `unexpected ${path}`, data: null }
      return { data, status: 200, statusText: 'OK', headers: {}, config }
    }
    return asked
  }
  const ok = (data: unknown) => ({ code: 1, msg: '', data })
  // Types `name` into the keys tab's name field and presses its create button.
  async function createKey(root: Element, name: string) {
    const field = root.querySelector('input[name="key-name"]') as HTMLInputElement
    field.value = name
    field.dispatchEvent(new Event('input'))
    ;(root.querySelector('[data-action="create-key"]') as HTMLButtonElement).click()
    await flush()
  }

  it('without a user the prompt opens the sign-in dialog', async () => {
    const { root } = await mount('#keys', async () => ({ url: 'u' }))
    ;(root.querySelector('[data-action="api-sign-in"]') as HTMLButtonElement).click()
    expect(signInRequested.value).toBe(true)
  })

  it.each([
    ['#usage', '[data-stat="requests"]', '3', ['GET api/usage/stat', 'GET api/usage/list']],
    ['#wallet', '[data-wallet="balance"]', '$12.5000', ['GET wallet/info', 'GET wallet/order/list']],
    ['#keys', '[data-key="k1"] code', 'sk-qvx-…abcd', ['GET api/key/list']],
  ])('%s shows the signed-in user\'s data', async (hash, selector, text, paths) => {
    signedIn({ token: 'tok', user: { email: 'a@example.test' } })
    const asked = serve({
      'GET api/usage/stat': ok({ requests: 3, input_tokens: 10, output_tokens: 5, cost: '0.1' }),
      'GET api/usage/list': ok({ list: [{ id: 'u1', time: 't', model: 'm', input_tokens: 10, output_tokens: 5, cost: '0.1', status: 200 }], total: 1 }),
      'GET wallet/info': ok({ balance: '12.5000', gift_balance: '1', currency: 'USD' }),
      'GET wallet/order/list': ok({ list: [] }),
      'GET api/key/list': ok({ list: [{ id: 'k1', name: 'laptop', key: 'sk-qvx-…abcd', created_at: 't' }] }),
    })
    const { root } = await mount(hash, async () => ({ url: 'u' }))
    expect(root.querySelector('[data-testid="api-login"]')).toBeNull()
    expect(root.querySelector(selector)?.textContent).toBe(text)
    expect(asked.sort()).toEqual([...paths].sort())
  })

  it('a new key is shown whole once; the list keeps the masked form', async () => {
    signedIn({ token: 'tok', user: null })
    const whole = 'sk-qvx-0123456789abcdef'
    let listed: unknown[] = []
    serve({})
    serviceClient().defaults.adapter = async (config) => {
      let data: unknown = { code: 0, msg: 'unexpected', data: null }
      if (config.url === 'api/key/list') data = ok({ list: listed })
      if (config.url === 'api/key/save') {
        expect(JSON.parse(String(config.data))).toEqual({ name: 'desk' })
        listed = [{ id: 'k2', name: 'desk', key: 'sk-qvx-…cdef', created_at: 't' }]
        data = ok({ id: 'k2', name: 'desk', key: whole, created_at: 't' })
      }
      return { data, status: 200, statusText: 'OK', headers: {}, config }
    }
    const { root } = await mount('#keys', async () => ({ url: 'u' }))
    await createKey(root, 'desk')
    expect(root.querySelector('[data-testid="created-key"]')?.textContent).toContain('完整密钥仅显示这一次，请复制并妥善保存。')
    expect(root.querySelector('[data-testid="created-key-value"]')?.textContent).toBe(whole)
    expect(root.querySelector('[data-key="k2"] code')?.textContent).toBe('sk-qvx-…cdef')
  })

  it('a key list read before a new key answers late: the list read after it still shows the key', async () => {
    signedIn({ token: 'tok', user: null })
    let listed: unknown[] = []
    let releaseFirst: () => void = () => {}
    let lists = 0
    serve({})
    serviceClient().defaults.adapter = async (config) => {
      let data: unknown = { code: 0, msg: 'unexpected', data: null }
      if (config.url === 'api/key/list') {
        const snapshot = listed
        if (++lists === 1) await new Promise<void>((resolve) => { releaseFirst = resolve })
        data = ok({ list: snapshot })
      }
      if (config.url === 'api/key/save') {
        listed = [{ id: 'k3', name: 'desk', key: 'sk-qvx-…beef', created_at: 't' }]
        data = ok({ id: 'k3', name: 'desk', key: 'sk-qvx-whole', created_at: 't' })
      }
      return { data, status: 200, statusText: 'OK', headers: {}, config }
    }
    const { root } = await mount('#keys', async () => ({ url: 'u' }))
    await createKey(root, 'desk')
    expect(root.querySelector('[data-key="k3"] code')?.textContent).toBe('sk-qvx-…beef')
    releaseFirst()
    await flush()
    expect(root.querySelector('[data-key="k3"] code')?.textContent).toBe('sk-qvx-…beef')
    expect(root.querySelector('[data-action="account-refresh"]')?.hasAttribute('disabled')).toBe(false)
  })

  it('a "not logged in" answer drops the session: the prompt returns and sign-in opens', async () => {
    signedIn({ token: 'expired', user: null })
    serve({ 'GET wallet/info': { code: 401, msg: '请先登录', data: null }, 'GET wallet/order/list': { code: 401, msg: '请先登录', data: null } })
    const { root } = await mount('#wallet', async () => ({ url: 'u' }))
    expect(root.querySelector('[data-testid="api-login"]')).not.toBeNull()
    expect(signInRequested.value).toBe(true)
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  chromeApprovalHint,
  chromeTurnTools,
  kBrowserTimeoutMs,
  resetChromeVerified,
  useChromeConnection,
  type ChromeBridge,
} from '../../src/extensions/chrome'

class ChromeFake implements ChromeBridge {
  calls: Array<{ method: string; params: any; timeout?: number }> = []
  chromeUp = false
  bridgeUp = true
  opened = 0
  closed = 0
  async ensureConnected() {
    if (!this.bridgeUp) throw new Error('连接失败')
  }
  async call<T>(method: string, params?: any, timeout?: number, signal?: AbortSignal): Promise<T> {
    this.calls.push({ method, params, timeout })
    signal?.throwIfAborted()
    if (params.action === 'tools') return { tools: [{ name: 'list_pages', inputSchema: {} }] } as T
    if (params.action === 'call') {
      if (!this.chromeUp) return { isError: true, content: [{ type: 'text', text: 'Could not connect to Chrome' }] } as T
      return { content: [{ type: 'text', text: '1: about:blank' }] } as T
    }
    return { stopped: true } as T
  }
  actions() {
    return this.calls.map((call) => call.params.action)
  }
}

function connection(fake: ChromeFake, inEffect = true) {
  return useChromeConnection({
    bridge: () => fake,
    session: () => 's1',
    openWorkspace: async () => {
      fake.opened += 1
      return { workspace: '/w', close: async () => void (fake.closed += 1) }
    },
    inEffect: () => inEffect,
  })
}

beforeEach(() => {
  vi.useFakeTimers()
  resetChromeVerified()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('ensureChromeConnected', () => {
  it('checks tools and list_pages with 180 s and remembers the success', async () => {
    const fake = new ChromeFake()
    fake.chromeUp = true
    const chrome = connection(fake)
    expect(await chrome.ensureChromeConnected(true)).toBe(true)
    expect(fake.calls).toEqual([
      { method: 'browser', params: { action: 'tools', data: { session: 's1', workspace: '/w' } }, timeout: kBrowserTimeoutMs },
      { method: 'browser', params: { action: 'call', data: { session: 's1', name: 'list_pages', arguments: {} } }, timeout: kBrowserTimeoutMs },
    ])
    expect(await chrome.ensureChromeConnected(true)).toBe(true)
    expect(fake.calls).toHaveLength(2)
    expect([fake.opened, fake.closed]).toEqual([1, 1])
  })

  it('retries every second while Chrome does not answer, sending the stop after each failure', async () => {
    const fake = new ChromeFake()
    const chrome = connection(fake)
    const check = chrome.ensureChromeConnected(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.actions()).toEqual(['tools', 'call', 'stop'])
    expect(chrome.isChromeConnectionVisible.value).toBe(true)
    expect(chrome.isChromeConnectionRetrying.value).toBe(true)
    await vi.advanceTimersByTimeAsync(999)
    expect(fake.actions()).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(1)
    expect(fake.actions()).toEqual(['tools', 'call', 'stop', 'tools', 'call', 'stop'])
    fake.chromeUp = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(await check).toBe(true)
    expect(chrome.isChromeConnectionVisible.value).toBe(false)
  })

  it('cancelling sends the stop and answers false', async () => {
    const fake = new ChromeFake()
    const chrome = connection(fake)
    const check = chrome.ensureChromeConnected(true)
    await vi.advanceTimersByTimeAsync(0)
    chrome.cancelChromeConnection()
    expect(await check).toBe(false)
    expect(fake.actions().at(-1)).toBe('stop')
    expect([fake.opened, fake.closed]).toEqual([1, 1])
    expect(chrome.isChromeConnectionVisible.value).toBe(false)
    const count = fake.calls.length
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.calls).toHaveLength(count)
  })

  it.each([
    ['a missing list_pages tool', { tools: [{ name: 'other' }] }],
    ['a bridge that is down', undefined],
  ])('keeps retrying after %s', async (_name, tools) => {
    const fake = new ChromeFake()
    if (tools) {
      const original = fake.call.bind(fake)
      fake.call = async <T>(method: string, params?: any, timeout?: number, signal?: AbortSignal): Promise<T> =>
        params.action === 'tools' ? (fake.calls.push({ method, params, timeout }), tools as T) : original<T>(method, params, timeout, signal)
    } else fake.bridgeUp = false
    const chrome = connection(fake)
    const check = chrome.ensureChromeConnected(true)
    await vi.advanceTimersByTimeAsync(3000)
    expect(chrome.isChromeConnectionRetrying.value).toBe(true)
    chrome.cancelChromeConnection()
    expect(await check).toBe(false)
  })

  it('answers at once outside Chrome control, and false while another check runs', async () => {
    const fake = new ChromeFake()
    expect(await connection(fake, false).ensureChromeConnected()).toBe(true)
    expect(fake.calls).toEqual([])
    const chrome = connection(fake)
    const first = chrome.ensureChromeConnected(true)
    expect(await chrome.ensureChromeConnected(true)).toBe(false)
    chrome.cancelChromeConnection()
    expect(await first).toBe(false)
  })
})

describe('Chrome in a local turn', () => {
  it('adds the browser tools only while the switch is on', async () => {
    const host = { browserTools: vi.fn(async () => [{ name: 'list_pages', description: '', inputSchema: {} }]) }
    expect(await chromeTurnTools(host, false)).toEqual([])
    expect(host.browserTools).not.toHaveBeenCalled()
    expect(await chromeTurnTools(host, true)).toEqual([{ name: 'list_pages', description: '', inputSchema: {} }])
  })

  it('gives the approval hint of a browser tool', () => {
    expect(chromeApprovalHint(false)).toBe('使用 Chrome；请先在 chrome://inspect 的 #remote-debugging 开启远程调试，并允许连接请求。')
    expect(chromeApprovalHint(true)).toContain('edge://inspect')
  })
})

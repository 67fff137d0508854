import { describe, expect, it, vi } from 'vitest'
import {
  formatPrice,
  gatewayBase,
  giftText,
  kLocalApiCheckMs,
  LocalApiMonitor,
  mediaTypes,
  modelFamily,
  needsLogin,
  tabFromHash,
  type MonitorEnvironment,
} from '../../src/settings/apiConsole'
import { catalogueRecords, loadModelCatalogue } from '../../src/settings/modelCatalogue'
import { kServiceUrlKey } from '../../src/service/address'
import { dollars, parseTopUpAmount, shownTime } from '../../src/settings/apiAccount'

describe('the gateway base', () => {
  it.each([
    ['http://127.0.0.1:17860/api', 'http://127.0.0.1:17860/api'],
    ['http://127.0.0.1:17860/api/', 'http://127.0.0.1:17860/api'],
    ['http://127.0.0.1:17860/api/v1', 'http://127.0.0.1:17860/api'],
    ['http://127.0.0.1:17860/api/v1/', 'http://127.0.0.1:17860/api'],
    ['  http://127.0.0.1:17860/api//  ', 'http://127.0.0.1:17860/api'],
    ['https://gw.example.com', 'https://gw.example.com/api'],
    ['https://gw.example.com/v1', 'https://gw.example.com/api'],
    ['https://gw.example.com/proxy/api/v1', 'https://gw.example.com/proxy/api'],
    ['https://gw.example.com/v1/api', 'https://gw.example.com/v1/api'],
  ])('%s → %s', (address, base) => {
    expect(gatewayBase(address)).toBe(base)
  })
})

describe('the model family', () => {
  it.each([
    ['gpt-5.1', 'openai'],
    ['GPT-4o', 'openai'],
    ['gpt', 'openai'],
    ['gpt4', undefined],
    ['openai/gpt-oss-120b', 'openai'],
    ['chatgpt-4o-latest', 'openai'],
    ['o3', 'openai'],
    ['o4-mini', 'openai'],
    ['o3x', undefined],
    ['oa', undefined],
    ['codex-mini-latest', 'openai'],
    ['text-embedding-3-large', 'openai'],
    ['dall-e-3', 'openai'],
    ['whisper-1', 'openai'],
    ['tts-1-hd', 'openai'],
    ['tts', undefined],
    ['sora-2', 'openai'],
    ['claude-sonnet-4-5', 'claude'],
    ['anthropic/claude-3.7', 'claude'],
    ['bedrock:anthropic.claude-v2', 'claude'],
    ['gemini-2.5-pro', 'gemini'],
    ['models/gemini-2.0-flash', 'gemini'],
    ['deepseek-chat', 'deepseek'],
    ['DeepSeek-R1', 'deepseek'],
    ['vendor.deepseek-v3', 'deepseek'],
    ['my-gpt-5', undefined],
    ['qwen3-max', undefined],
    ['claude/gpt-5', 'openai'],
  ])('%s → %s', (id, family) => {
    expect(modelFamily(id)).toBe(family)
  })
})

describe('prices', () => {
  it.each<[unknown, string]>([
    ['1.25', '1.25'],
    [3, '3'],
    ['10.00005', '10.0001'],
    ['1.250049', '1.25'],
    ['0.00004', '0'],
    ['0.00005', '0.0001'],
    ['0.99995', '1'],
    [0.1 + 0.2, '0.3'],
    [1.00005, '1.0001'],
    ['0.30000', '0.3'],
    ['.5', '0.5'],
    ['2e-3', '0.002'],
    ['0', '0'],
    ['', '未配置'],
    ['abc', '未配置'],
    ['-1', '未配置'],
    [-0.5, '未配置'],
    [Number.NaN, '未配置'],
    [null, '未配置'],
    [undefined, '未配置'],
  ])('%s → %s', (value, shown) => {
    expect(formatPrice(value)).toBe(shown)
  })

  it('media bits and the gift rule', () => {
    expect(mediaTypes(15)).toEqual(['文字', '图片', '音频', '视频'])
    expect(mediaTypes(5)).toEqual(['文字', '音频'])
    expect(mediaTypes(undefined)).toEqual([])
    expect(giftText(1)).toBe('可用赠送余额')
    expect(giftText(0)).toBe('仅充值余额')
    expect(giftText(undefined)).toBe('仅充值余额')
  })
})

describe('tabs', () => {
  it.each([
    ['', 'start', false],
    ['#', 'start', false],
    ['#usage', 'usage', true],
    ['#wallet', 'wallet', true],
    ['#keys', 'keys', true],
    ['#start', 'start', false],
    ['#other', 'start', false],
  ])('hash %j shows %s', (hash, tab, login) => {
    expect(tabFromHash(hash)).toBe(tab)
    expect(needsLogin(tabFromHash(hash))).toBe(login)
  })
})

describe('the catalogue', () => {
  it('reads data as a list or data.list and refuses a failed envelope with its text', () => {
    const record = { model: 'gpt-5.1' }
    expect(catalogueRecords({ code: 1, data: [record, { id: 2 }] })).toEqual([record])
    expect(catalogueRecords({ code: 1, data: { list: [record] } })).toEqual([record])
    expect(() => catalogueRecords({ code: 401, msg: '请先登录' })).toThrow('请先登录')
    expect(() => catalogueRecords(null)).toThrow('模型目录加载失败')
  })

  it.each([
    ['the stored service address', 'http://127.0.0.1:9/api/', 'http://127.0.0.1:9/api/model/api/list'],
    ['the stored address without its final "/"', 'http://127.0.0.1:9/base', 'http://127.0.0.1:9/base/model/api/list'],
    ['the built-in address without a stored one', null, 'https://tessaly.ai/api/model/api/list'],
  ])('is asked of %s', async (_name, stored, expected) => {
    const memory = new Map<string, string>()
    if (stored !== null) memory.set(kServiceUrlKey, stored)
    vi.stubGlobal('localStorage', { getItem: (key: string) => memory.get(key) ?? null })
    const asked: string[] = []
    const fetcher = (async (url: string) => {
      asked.push(url)
      return new Response(JSON.stringify({ code: 1, data: { list: [{ model: 'm' }] } }))
    }) as unknown as typeof fetch
    try {
      expect(await loadModelCatalogue(fetcher)).toEqual([{ model: 'm' }])
    } finally {
      vi.unstubAllGlobals()
    }
    expect(asked).toEqual([expected])
  })
})

class FakeMonitorEnvironment implements MonitorEnvironment {
  answers: (() => Promise<unknown>)[] = []
  calls = 0
  shown = true
  interval: (() => void) | undefined
  intervalMs = 0
  focus: (() => void) | undefined
  visibility: (() => void) | undefined

  apiInfo(): Promise<unknown> {
    this.calls += 1
    const next = this.answers.length > 1 ? this.answers.shift()! : this.answers[0]!
    return next()
  }
  setInterval(fn: () => void, ms: number): unknown {
    this.interval = fn
    this.intervalMs = ms
    return 1
  }
  clearInterval(): void {
    this.interval = undefined
  }
  visible(): boolean {
    return this.shown
  }
  listen(onFocus: () => void, onVisibility: () => void): () => void {
    this.focus = onFocus
    this.visibility = onVisibility
    return () => {
      this.focus = undefined
      this.visibility = undefined
    }
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the local API state', () => {
  it.each<[string, () => Promise<unknown>, string]>([
    ['an answer with url', async () => ({ url: 'http://127.0.0.1:17860/api' }), 'running'],
    ['an answer without url', async () => ({}), 'unavailable'],
    ['a failed call', async () => Promise.reject(new Error('连接失败')), 'unavailable'],
    ['null', async () => null, 'unavailable'],
  ])('%s', async (_name, answer, state) => {
    const environment = new FakeMonitorEnvironment()
    environment.answers = [answer]
    const monitor = new LocalApiMonitor(environment)
    expect(monitor.state).toBe('checking')
    await monitor.start()
    expect(monitor.state).toBe(state)
  })

  it('checks every 5 s while visible, on focus and on becoming visible; one at a time; nothing once stopped', async () => {
    const environment = new FakeMonitorEnvironment()
    let release!: (value: unknown) => void
    environment.answers = [() => new Promise((resolve) => (release = resolve)), async () => ({ url: 'u' })]
    const seen: string[] = []
    const monitor = new LocalApiMonitor(environment, (state) => seen.push(state))
    const first = monitor.start()
    expect(environment.intervalMs).toBe(kLocalApiCheckMs)
    environment.focus!()
    environment.interval!()
    expect(environment.calls).toBe(1)
    release({})
    await first
    expect(seen).toEqual(['unavailable'])
    environment.shown = false
    environment.interval!()
    environment.visibility!()
    expect(environment.calls).toBe(1)
    environment.shown = true
    environment.visibility!()
    await settle()
    expect(seen).toEqual(['unavailable', 'running'])
    environment.focus!()
    await settle()
    expect(environment.calls).toBe(3)
    monitor.stop()
    expect(environment.interval).toBeUndefined()
    expect(environment.focus).toBeUndefined()
    await monitor.check()
    expect(environment.calls).toBe(3)
  })
})

describe('account amounts', () => {
  it.each([
    ['10', 10],
    [' 12.5 ', 12.5],
    ['0.01', 0.01],
    ['0', undefined],
    ['-5', undefined],
    ['1.234', undefined],
    ['1e3', undefined],
    ['', undefined],
  ])('top-up %j → %j', (text, amount) => {
    expect(parseTopUpAmount(text)).toBe(amount)
  })

  it.each([
    ['12.5000', '$12.5000'],
    [3, '$3'],
    ['abc', '—'],
    [null, '—'],
  ])('%j shows as %j', (value, text) => {
    expect(dollars(value)).toBe(text)
  })
})

describe('account times', () => {
  const local = (iso: string) => {
    const d = new Date(iso)
    const two = (n: number) => String(n).padStart(2, '0')
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  }
  it.each([
    ['2026-12-16T21:49:07.749Z', local('2026-12-16T21:49:07.749Z')],
    ['2026-03-02T09:15:00+08:00', local('2026-03-02T09:15:00+08:00')],
    ['2026-03-02T09:15', '2026-03-02 09:15:00'],
    ['2026-03-02 09:15:00', '2026-03-02 09:15:00'],
    [' 2026-03-02 09:15:00 ', '2026-03-02 09:15:00'],
    ['2026-13-45T99:99:99Z', '2026-13-45T99:99:99Z'],
    ['昨天', '昨天'],
    ['', '—'],
    [null, '—'],
    [1765000000, '—'],
  ])('%j is shown as %j', (value, shown) => {
    expect(shownTime(value)).toBe(shown)
  })
  it('an ISO time reads as the console shows the others: date, space, time to the second', () => {
    expect(shownTime('2026-12-16T21:49:07.749Z')).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/)
  })
})

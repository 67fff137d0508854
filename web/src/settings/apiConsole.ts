// Rules of the API console: tabs, the catalogue's model records, model families, prices and the
// local gateway address.

import { bridgeApiUrl, getBridgeClient } from '../bridge/client'
import { Method } from '../bridge/methods'

export type ConsoleTab = 'start' | 'usage' | 'wallet' | 'keys'

export const kConsoleTabs: readonly { key: ConsoleTab; title: string; description: string }[] = [
  { key: 'start', title: '启动', description: '查看 API 模型目录与定价。' },
  { key: 'usage', title: '使用详情', description: '查看 API 请求记录、用量与费用。' },
  { key: 'wallet', title: '钱包', description: '管理 USD 余额与充值。' },
  { key: 'keys', title: 'API Key', description: '管理 API 访问密钥。' },
]

/** The tab a URL hash names ("#usage"); no or an unknown hash gives "start". */
export function tabFromHash(hash: string | undefined): ConsoleTab {
  const key = (hash ?? '').replace(/^#/, '')
  return kConsoleTabs.some((tab) => tab.key === key) ? (key as ConsoleTab) : 'start'
}

/** Every tab but "start" asks for a login first. */
export function needsLogin(tab: ConsoleTab): boolean {
  return tab !== 'start'
}

export type LocalApiState = 'checking' | 'running' | 'unavailable'

export const kLocalApiCheckMs = 5_000
export const kApiInfoTimeoutMs = 3_000
export const kNoApiService = '客户端尚未提供 API 服务'

// ---- model records ----------------------------------------------------------------------------

export interface ModelRecord {
  id?: number | string
  model: string
  desc?: string
  desc_en?: string
  input_types?: number
  outoput_types?: number
  allow_gift?: number
  input_price?: string | number | null
  output_price?: string | number | null
  cache_write_price?: string | number | null
  cache_read_price?: string | number | null
}

const kMediaBits: readonly [number, string][] = [
  [1, '文字'],
  [2, '图片'],
  [4, '音频'],
  [8, '视频'],
]

/** The media names of a bit set (1 text, 2 image, 4 audio, 8 video). */
export function mediaTypes(bits: number | undefined): string[] {
  const value = typeof bits === 'number' && Number.isFinite(bits) ? bits : 0
  return kMediaBits.filter(([bit]) => (value & bit) !== 0).map(([, name]) => name)
}

export function giftText(allowGift: number | undefined): string {
  return allowGift === 1 ? '可用赠送余额' : '仅充值余额'
}

export const kPriceMissing = '未配置'

// Half-up rounding of a plain decimal text to `places` digits, without binary floating point.
function roundDecimal(text: string, places: number): string {
  const [whole = '0', fraction = ''] = text.split('.')
  const digits = (whole + fraction.padEnd(places + 1, '0').slice(0, places + 1)).replace(/^0+(?=\d)/, '')
  let kept = digits.slice(0, -1)
  if (Number(digits.at(-1)) >= 5) {
    const carried = (BigInt(kept === '' ? '0' : kept) + 1n).toString()
    kept = carried
  }
  kept = kept.padStart(places + 1, '0')
  const head = kept.slice(0, kept.length - places).replace(/^0+(?=\d)/, '')
  const tail = kept.slice(kept.length - places).replace(/0+$/, '')
  return tail === '' ? head : `${head}.${tail}`
}

/**
 * A price in USD per million tokens, rounded half up to four decimals (trailing zeros dropped);
 * missing, not a number or negative: "未配置".
 */
export function formatPrice(value: unknown): string {
  let text: string
  if (typeof value === 'number') {
    if (!Number.isFinite(value) || value < 0) return kPriceMissing
    text = value.toFixed(12)
  } else if (typeof value === 'string') {
    text = value.trim()
    if (text === '' || !Number.isFinite(Number(text))) return kPriceMissing
    if (Number(text) < 0) return kPriceMissing
    if (!/^\+?\d*\.?\d*$/.test(text)) text = Number(text).toFixed(12)
    text = text.replace(/^\+/, '')
    if (text.startsWith('.')) text = `0${text}`
  } else {
    return kPriceMissing
  }
  return roundDecimal(text, 4)
}

export type ModelFamily = 'openai' | 'claude' | 'gemini' | 'deepseek'

// Segments start the identifier or follow "/", "." or ":".
function segments(id: string): string[] {
  return id.toLowerCase().split(/[/.:]/)
}

const kOpenAiSegment = /^(openai|gpt(-|$)|chatgpt|o\d(-|$)|codex|text-embedding|dall-e|whisper|tts-|sora)/

/** The family of a model identifier, or undefined. */
export function modelFamily(id: string): ModelFamily | undefined {
  const parts = segments(id)
  if (parts.some((part) => kOpenAiSegment.test(part))) return 'openai'
  if (parts.some((part) => part.startsWith('anthropic') || part.startsWith('claude'))) return 'claude'
  if (parts.some((part) => part.startsWith('gemini'))) return 'gemini'
  if (parts.some((part) => part.startsWith('deepseek'))) return 'deepseek'
  return undefined
}

// ---- addresses --------------------------------------------------------------------------------

/**
 * The gateway base of an API address: trimmed, trailing "/" removed, then a trailing "/v1" and
 * then a trailing "/api" removed, then "/api" appended.
 */
export function gatewayBase(address: string): string {
  let base = address.trim().replace(/\/+$/, '')
  if (base.endsWith('/v1')) base = base.slice(0, -3)
  if (base.endsWith('/api')) base = base.slice(0, -4)
  return `${base}/api`
}

// ---- the local API state ----------------------------------------------------------------------

/** The bridge method "api_info" of the top window's client, within kApiInfoTimeoutMs. */
export async function askApiInfo(): Promise<unknown> {
  return getBridgeClient().call(Method.apiInfo, {}, kApiInfoTimeoutMs)
}

/** The address of the desktop client's model-API relay. */
export function localApiAddress(): string {
  return bridgeApiUrl()
}

export interface MonitorEnvironment {
  /** The bridge method "api_info" with {} and kApiInfoTimeoutMs. */
  apiInfo(): Promise<unknown>
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(handle: unknown): void
  /** Whether the document is visible now. */
  visible(): boolean
  /** Adds the focus and visibility listeners; answers their removal. */
  listen(onFocus: () => void, onVisibility: () => void): () => void
}

/**
 * Watches whether the client's model-API relay answers, while the console is shown: at once, every
 * kLocalApiCheckMs while the document is visible, on window focus and when the document becomes
 * visible. At most one check runs at a time; nothing runs once stopped.
 */
export class LocalApiMonitor {
  state: LocalApiState = 'checking'
  private running: Promise<void> | undefined
  private interval: unknown
  private unlisten: (() => void) | undefined
  private stopped = false

  constructor(
    private readonly environment: MonitorEnvironment,
    private readonly onChange: (state: LocalApiState) => void = () => {},
  ) {}

  start(): Promise<void> {
    this.interval = this.environment.setInterval(() => {
      if (this.environment.visible()) void this.check()
    }, kLocalApiCheckMs)
    this.unlisten = this.environment.listen(
      () => void this.check(),
      () => {
        if (this.environment.visible()) void this.check()
      },
    )
    return this.check()
  }

  stop(): void {
    this.stopped = true
    if (this.interval !== undefined) this.environment.clearInterval(this.interval)
    this.interval = undefined
    this.unlisten?.()
    this.unlisten = undefined
  }

  /** One check, or the one already running. */
  check(): Promise<void> {
    if (this.stopped) return Promise.resolve()
    if (this.running) return this.running
    this.running = (async () => {
      let next: LocalApiState
      try {
        const answer = await this.environment.apiInfo()
        const url = (answer as { url?: unknown } | null)?.url
        next = typeof url === 'string' && url !== '' ? 'running' : 'unavailable'
      } catch {
        next = 'unavailable'
      }
      if (this.stopped) return
      this.state = next
      this.onChange(next)
    })().finally(() => {
      this.running = undefined
    })
    return this.running
  }
}

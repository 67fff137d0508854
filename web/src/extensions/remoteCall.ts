// Calling a tool of a remote MCP server: the request headers, one JSON-RPC post, reading the
// reply (JSON, a batch, or "data:" lines), the page's own initialize / initialized / tools/call
// exchange with its overall limit, and the call as the tool-call relay makes it (through the
// desktop client when connected, else from the page, else waiting for the client). Also the
// launch configuration a call on a local server sends.
import { translate } from '../i18n'
import { errorMessage } from '../components/messages'
import { checkStringMap, isPlainObject, McpError, parseLocalCommand, type LocalConfig } from './mcpConfig'
import { pause, type BridgeLike } from './discovery'
import { Method } from '../bridge/methods'

export const kRemoteProtocol = '2025-06-18'
export const kSupportedProtocols = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']
export const kRemoteCallLimitMs = 300_000
/** The bridge time-out of "mcp_call_tool", for local and remote servers alike. */
export const kMcpCallTimeoutMs = 310_000
export const kBridgeWaitMs = 600_000
export const kBridgeRetryMs = 1_000

export const kBadRemoteUrl = '远程 MCP 地址无效'
export const kRemoteScheme = '远程 MCP 地址必须使用 HTTP 或 HTTPS'
export const kMissingKey = '缺少远程 MCP 访问凭证'
export const kUnsupportedProtocol = 'MCP 协议版本不受支持'
export const kRequestFailed = 'MCP 请求失败'
export const kNoResult = 'MCP 响应缺少 result'
export const kNoReply = 'MCP 响应缺少结果'
export const kRemoteTimeout = '远程 MCP 调用超时'
export const kRemoteStatus = '远程 MCP 返回 HTTP {status}: {text}'
export const kMobileNoCors = '浏览器无法访问该远程 MCP（可能未允许跨域），请在电脑客户端中使用。'
export const kBridgeWaitOver = '等待桌面客户端连接超时，未执行。'

/** What the host receives as "remote": the record's values as they are; the headers check them. */
export interface RemoteConfig {
  url: string
  auth_type?: unknown
  auth_key?: unknown
  custom_headers?: unknown
}

/** The remote server's session once it issued one. */
export interface RemoteSession {
  id?: string
}

/** The page's own request failed (no answer at all), as when the server does not allow the page's origin. */
export class RemoteNetworkError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'RemoteNetworkError'
  }
}

export function remoteMcpHeaders(config: RemoteConfig, session: RemoteSession = {}): Record<string, string> {
  const headers: Record<string, string> = { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' }
  if (config.auth_type === 'auth') {
    const key = typeof config.auth_key === 'string' ? config.auth_key.trim() : ''
    if (key === '') throw new McpError(kMissingKey)
    headers.Authorization = /^bearer /i.test(key) ? key : `Bearer ${key}`
  } else if (config.auth_type === 'headers') {
    Object.assign(headers, checkStringMap(config.custom_headers ?? {}))
  }
  if (session.id !== undefined) {
    headers['Mcp-Session-Id'] = session.id
    headers['Mcp-Protocol-Version'] = kRemoteProtocol
  }
  return headers
}

export type Fetch = (input: string, init: RequestInit) => Promise<Response>

const globalFetch: Fetch = (input, init) => globalThis.fetch(input, init)

/**
 * Posts one message; answers the body text and records the session id the server issued. A
 * redirect is refused, as the host's client does. A non-success status fails with the first
 * 300 characters of the body.
 */
export async function postRemoteMcp(config: RemoteConfig, session: RemoteSession, message: unknown, signal?: AbortSignal, fetchImpl: Fetch = globalFetch): Promise<string> {
  const headers = remoteMcpHeaders(config, session)
  let response: Response
  try {
    response = await fetchImpl(config.url, { method: 'POST', headers, body: JSON.stringify(message), signal, redirect: 'error' })
  } catch (error) {
    if (signal?.aborted) throw signal.reason ?? error
    throw new RemoteNetworkError(errorMessage(error))
  }
  const text = await response.text()
  // Translated here: the filled-in text is no catalogue key any more.
  if (!response.ok) throw new McpError(translate(kRemoteStatus, { status: response.status, text: text.slice(0, 300) }))
  const issued = response.headers.get('mcp-session-id')
  if (issued) session.id = issued
  return text
}

function messagesOf(text: string): unknown[] {
  try {
    const parsed = JSON.parse(text) as unknown
    return Array.isArray(parsed) ? parsed : [parsed]
  } catch {
    const out: unknown[] = []
    for (const line of text.split(/\r?\n/)) {
      if (!line.startsWith('data:')) continue
      try {
        out.push(JSON.parse(line.slice(5).trim()))
      } catch {
        // a line that is not JSON is no message
      }
    }
    return out.flatMap((entry) => (Array.isArray(entry) ? entry : [entry]))
  }
}

/**
 * The result of the reply to request `id` in a body: a JSON message, a batch array, or the
 * "data:" lines of an event stream. The first message with that id that is no request counts.
 */
export function readRemoteMcpReply(text: string, id: number | string): unknown {
  for (const message of messagesOf(text)) {
    if (!isPlainObject(message) || message.id !== id || 'method' in message) continue
    if (message.error !== undefined && message.error !== null) {
      const error = message.error as { message?: unknown }
      throw new McpError(typeof error?.message === 'string' && error.message !== '' ? error.message : kRequestFailed)
    }
    if (!('result' in message)) throw new McpError(kNoResult)
    return message.result
  }
  throw new McpError(kNoReply)
}

/** Checks the address of a remote call: it must parse and use http or https. */
export function checkRemoteUrl(text: unknown): URL {
  let url: URL
  try {
    url = new URL(String(text))
  } catch {
    throw new McpError(kBadRemoteUrl)
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new McpError(kRemoteScheme)
  return url
}

export interface ToolCall {
  name: string
  arguments: Record<string, unknown>
}

export interface DirectCallOptions {
  fetch?: Fetch
  limitMs?: number
}

/**
 * Calls tool `call.name` of the remote server from the page: initialize, initialized,
 * tools/call, then a DELETE of the server's session when it issued one (its outcome ignored).
 * A RemoteNetworkError from one of the two initialize requests means the page cannot reach the
 * server (the caller may wait for the desktop client instead); the whole exchange is limited
 * to 300 s. The caller's abort passes on with the signal's reason.
 */
export async function callRemoteDirect(config: RemoteConfig, call: ToolCall, signal?: AbortSignal, options: DirectCallOptions = {}): Promise<unknown> {
  checkRemoteUrl(config.url)
  const fetchImpl = options.fetch ?? globalFetch
  const limit = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    limit.abort(new McpError(kRemoteTimeout))
  }, options.limitMs ?? kRemoteCallLimitMs)
  const abort = () => limit.abort(signal?.reason)
  signal?.addEventListener('abort', abort, { once: true })
  if (signal?.aborted) abort()
  const session: RemoteSession = {}
  const post = (message: unknown) => postRemoteMcp(config, session, message, limit.signal, fetchImpl)
  try {
    const initialized = readRemoteMcpReply(
      await post({
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: { protocolVersion: kRemoteProtocol, capabilities: {}, clientInfo: { name: 'quorvaneai', version: '1' } },
      }),
      1,
    )
    const version = isPlainObject(initialized) ? initialized.protocolVersion : undefined
    if (typeof version !== 'string' || !kSupportedProtocols.includes(version)) throw new McpError(kUnsupportedProtocol)
    await post({ jsonrpc: '2.0', method: 'notifications/initialized' })
    let called: string
    try {
      called = await post({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: call.name, arguments: call.arguments } })
    } catch (error) {
      // Only the two initialize requests count as the page not reaching the server: the call
      // may already have run there, so it is not sent again through the desktop client.
      if (error instanceof RemoteNetworkError) throw new McpError(error.message)
      throw error
    }
    return readRemoteMcpReply(called, 2)
  } catch (error) {
    if (timedOut) throw new McpError(kRemoteTimeout)
    throw error
  } finally {
    clearTimeout(timer)
    signal?.removeEventListener('abort', abort)
    if (session.id !== undefined) {
      let headers: Record<string, string> | undefined
      try {
        headers = remoteMcpHeaders(config, session)
      } catch {
        headers = undefined
      }
      if (headers) void fetchImpl(config.url, { method: 'DELETE', headers }).catch(() => undefined)
    }
  }
}

/** The launch configuration of a call on an installed local server: its values reach it as env. */
export function localCallConfig(record: { command?: unknown; config?: unknown }): LocalConfig {
  const values = isPlainObject(record.config) ? record.config : undefined
  return parseLocalCommand(String(record.command ?? ''), values)
}

export interface RemoteCallDeps {
  bridge(): BridgeLike
  mobile: boolean
  /** Told true while the call waits for the desktop client (the conversation lists it), then false. */
  onWaiting?(waiting: boolean): void
  fetch?: Fetch
  /** The pause between connection attempts (1 s). */
  retryMs?: number
  /** Pauses between connection attempts; resolves early when the signal fires. */
  sleep?(ms: number, signal: AbortSignal): Promise<void>
  now?(): number
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError')
}

/**
 * A tool call on a remote server: through the desktop client when it is connected, else from
 * the page; when the page cannot reach the server it waits up to 600 s for the client (on a
 * phone it fails at once).
 */
export async function callRemoteTool(config: RemoteConfig, call: ToolCall, callId: string, signal: AbortSignal, deps: RemoteCallDeps): Promise<unknown> {
  const throughBridge = (bridge: BridgeLike) =>
    bridge.call(Method.mcpCallTool, { callId, remote: config, call: { name: call.name, arguments: call.arguments } }, kMcpCallTimeoutMs, signal)
  let bridge: BridgeLike | undefined
  try {
    bridge = deps.bridge()
  } catch {
    bridge = undefined
  }
  if (bridge?.connected) return throughBridge(bridge)
  try {
    return await callRemoteDirect(config, call, signal, { fetch: deps.fetch })
  } catch (error) {
    if (!(error instanceof RemoteNetworkError) || signal.aborted) throw error
  }
  if (deps.mobile) throw new McpError(kMobileNoCors)
  const retryMs = deps.retryMs ?? kBridgeRetryMs
  const sleep = deps.sleep ?? pause
  const now = deps.now ?? (() => Date.now())
  const deadline = now() + kBridgeWaitMs
  deps.onWaiting?.(true)
  try {
    for (;;) {
      if (signal.aborted) throw abortError(signal)
      try {
        bridge ??= deps.bridge()
        await bridge.ensureConnected()
        break
      } catch {
        // not yet
      }
      if (signal.aborted) throw abortError(signal)
      if (now() + retryMs > deadline) throw new McpError(kBridgeWaitOver)
      await sleep(retryMs, signal)
    }
  } finally {
    deps.onWaiting?.(false)
  }
  return throughBridge(bridge!)
}

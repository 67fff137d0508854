// Fetching a server's tools for the editor: local servers through the host (IPC in the desktop
// web view, the bridge elsewhere), remote servers through the hosted service's "mcp/info".
import { isPlainObject, McpError, parseLocalCommand, safeAuthType, type AuthType, type LocalConfig } from './mcpConfig'
import { Command } from '../host/commands'
import { errorMessage } from '../components/messages'
import { kBadToolList } from '../runtime/agentTexts'
import { Method, type BridgeCaller } from '../bridge/methods'

export const kDiscoveryFlag = 'QVX_MCP_DISCOVERY'
export const kBridgeDiscoveryTimeoutMs = 60_000
export const kClientWaitMs = 60_000
export const kClientRetryMs = 1_200

export const kMobileLocal = '手机端暂不支持运行本地 MCP，请使用远程 MCP 地址。'
export const kOpenClientFirst = '请先打开客户端，再连接本地 MCP'
export const kUnknownMethod = '未知的本地服务方法'
export const kClientTooOld = '客户端不支持本地 MCP，请更新客户端后重试'
export const kNeedKey = '请输入访问凭证'
export const kNeedHeaders = '请填写请求头后再添加'
export const kConnectionChanged = '连接配置已更改，请重新获取工具'
export const kClientWaitOver = '未连接到客户端，请确认客户端已启动后重试'

export const kCodeMobile = 'LOCAL_MCP_UNSUPPORTED'
export const kCodeClient = 'CLIENT_UNAVAILABLE'
export const kCodeNode = 'MCP_NODE_MISSING'
export const kCodePython = 'MCP_PYTHON_MISSING'

export interface LocalConnection {
  type: 'local'
  command: string
  config: Record<string, unknown>
  auth_type: 'none'
}

export interface RemoteConnection {
  type: 'remote'
  url: string
  auth_type: AuthType
  auth_key: string
  custom_headers: Record<string, string>
}

export type Connection = LocalConnection | RemoteConnection

export interface Discovered {
  tools: Array<Record<string, unknown>>
  label?: string
  desc?: string
  config_schema?: unknown
  accept?: unknown
  accept_text?: string
  site?: string
}

export interface BridgeLike extends BridgeCaller {
  readonly connected: boolean
  ensureConnected(): Promise<void>
}

export interface DiscoveryHost {
  desktop: boolean
  mobile: boolean
  invoke<T = unknown>(command: string, args: Record<string, unknown>): Promise<T>
  bridge(): BridgeLike
  /** The whole envelope of "mcp/info". */
  info(body: Record<string, unknown>): Promise<{ code: number; msg: string; data: unknown }>
}

/** The page's error for a host failure of local discovery. */
export function mapDiscoveryError(error: unknown): Error {
  const message = errorMessage(error)
  if (message.includes(kUnknownMethod)) return new McpError(kClientTooOld)
  const prefixed = /^\[(MCP_NODE_MISSING|MCP_PYTHON_MISSING|MCP_COMMAND_MISSING)\]\s+([\s\S]*)$/.exec(message)
  if (prefixed) return new McpError(prefixed[2]!, prefixed[1])
  if (error instanceof Error) return error
  return new McpError(message)
}

/** The discovery configuration: the launch configuration with the discovery flag in its env. */
export function discoveryConfig(connection: LocalConnection): LocalConfig {
  return parseLocalCommand(connection.command, { ...connection.config, [kDiscoveryFlag]: '1' })
}

/** The tool list of an answer; every entry must be an object with a text name. */
export function readToolList(answer: unknown): Array<Record<string, unknown>> {
  const tools = isPlainObject(answer) ? answer.tools : undefined
  if (!Array.isArray(tools) || tools.some((tool) => !isPlainObject(tool) || typeof tool.name !== 'string')) throw new McpError(kBadToolList)
  return tools as Array<Record<string, unknown>>
}

function discoveredOf(answer: unknown, tools: Array<Record<string, unknown>>): Discovered {
  const data = isPlainObject(answer) ? answer : {}
  const out: Discovered = { tools }
  const label = typeof data.name === 'string' ? data.name : typeof data.label === 'string' ? data.label : undefined
  if (label) out.label = label
  if (typeof data.desc === 'string') out.desc = data.desc
  if (data.config_schema !== undefined && data.config_schema !== null) out.config_schema = data.config_schema
  if (data.accept !== undefined) out.accept = data.accept
  if (typeof data.accept_text === 'string') out.accept_text = data.accept_text
  if (typeof data.site === 'string') {
    try {
      const url = new URL(data.site)
      if ((url.protocol === 'http:' || url.protocol === 'https:') && data.site.length <= 255) out.site = data.site
    } catch {
      // not a web address: left out
    }
  }
  return out
}

export async function discoverLocal(host: DiscoveryHost, connection: LocalConnection): Promise<Discovered> {
  const config = discoveryConfig(connection)
  if (host.mobile) throw new McpError(kMobileLocal, kCodeMobile)
  let answer: unknown
  if (host.desktop) {
    try {
      answer = await host.invoke(Command.mcpDiscoverTools, { config })
    } catch (error) {
      throw mapDiscoveryError(error)
    }
  } else {
    const bridge = host.bridge()
    try {
      await bridge.ensureConnected()
    } catch {
      throw new McpError(kOpenClientFirst, kCodeClient)
    }
    try {
      answer = await bridge.call(Method.mcpDiscoverTools, { config }, kBridgeDiscoveryTimeoutMs)
    } catch (error) {
      throw mapDiscoveryError(error)
    }
  }
  return discoveredOf(answer, readToolList(answer))
}

/** A remote server needs credentials it was not given: the form switches to `authType`. */
export class AuthNeeded extends McpError {
  authType: AuthType
  constructor(message: string, authType: AuthType) {
    super(message, 'AUTH_NEEDED')
    this.authType = authType
  }
}

export async function discoverRemote(host: DiscoveryHost, connection: RemoteConnection): Promise<Discovered> {
  const options = { auth_type: connection.auth_type, auth_key: connection.auth_key, custom_headers: connection.custom_headers }
  const answer = await host.info({ url: connection.url, options: JSON.stringify(options) })
  const data = isPlainObject(answer.data) ? answer.data : {}
  const needed = safeAuthType(data.auth_type)
  if (needed === 'auth' && connection.auth_key.trim() === '') throw new AuthNeeded(kNeedKey, 'auth')
  if (needed === 'headers' && Object.keys(connection.custom_headers).length === 0) throw new AuthNeeded(kNeedHeaders, 'headers')
  if (answer.code !== 1) throw new McpError(answer.msg || `请求失败（${answer.code}）`, answer.code === 401 ? 'NOT_LOGGED_IN' : undefined)
  return discoveredOf(data, readToolList(data))
}

export function discover(host: DiscoveryHost, connection: Connection): Promise<Discovered> {
  return connection.type === 'local' ? discoverLocal(host, connection) : discoverRemote(host, connection)
}

export interface Sleeper {
  sleep(ms: number, signal: AbortSignal): Promise<void>
  now(): number
}

/** Waits `ms` milliseconds; resolves early (never rejects) when the signal fires. */
export function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms)
    signal.addEventListener('abort', () => {
      clearTimeout(timer)
      resolve()
    }, { once: true })
  })
}

export const realSleeper: Sleeper = {
  sleep: pause,
  now: () => Date.now(),
}

/**
 * Tries to connect the bridge for at most 60 s, pausing 1.2 s between tries. Resolves true once
 * connected, false when the signal fired; fails with kClientWaitOver when the time is over.
 */
export async function waitForClient(bridge: BridgeLike, signal: AbortSignal, sleeper: Sleeper = realSleeper): Promise<boolean> {
  const deadline = sleeper.now() + kClientWaitMs
  for (;;) {
    if (signal.aborted) return false
    try {
      await bridge.ensureConnected()
      return !signal.aborted
    } catch {
      // not yet: try again after the pause
    }
    if (signal.aborted) return false
    if (sleeper.now() + kClientRetryMs > deadline) throw new McpError(kClientWaitOver)
    await sleeper.sleep(kClientRetryMs, signal)
  }
}

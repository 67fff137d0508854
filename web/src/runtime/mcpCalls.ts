// What the relay needs to call MCP servers: the launch configuration of a local server (from
// its launch text and configuration values) and the page's own remote MCP call over HTTP,
// used when no desktop client is connected.
import { translate } from '../i18n'
import * as texts from './relayTexts'

export interface LocalLaunchConfig {
  command: string
  args: string[]
  env?: Record<string, string>
  cwd?: string
}

export interface RemoteMcpConfig {
  url: string
  auth_type?: unknown
  auth_key?: unknown
  custom_headers?: unknown
}

export interface RemoteMcpSession {
  /** The server's mcp-session-id, once it issued one. */
  id?: string
}

export const kProtocolVersion = '2025-06-18'
export const kSupportedProtocols = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']
export const kRemoteLimitMs = 300_000

function fail(text: string, values?: Record<string, unknown>): Error {
  return new Error(translate(text, values))
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** An object whose values are all texts; fails otherwise. */
export function checkStringMap(value: unknown): Record<string, string> {
  if (!isObject(value) || !Object.values(value).every((entry) => typeof entry === 'string')) throw fail(texts.kBadStringMap)
  return { ...(value as Record<string, string>) }
}

/** Configuration values as environment variables: null and absent left out, objects as JSON. */
export function configToEnv(values: Record<string, unknown>): Record<string, string> {
  const env: Record<string, string> = {}
  for (const [key, value] of Object.entries(values)) {
    if (value === null || value === undefined) continue
    if (typeof value === 'string') env[key] = value
    else if (typeof value === 'object') env[key] = JSON.stringify(value)
    else env[key] = String(value)
  }
  return env
}

const isBlank = (c: string) => /\s/.test(c)

/** Splits a command line into words like a shell does, without expansions. */
function splitCommandLine(line: string): string[] {
  const words: string[] = []
  let word = ''
  let present = false
  let quote: '"' | "'" | undefined
  for (let index = 0; index < line.length; index += 1) {
    const c = line[index]!
    if (quote === "'") {
      if (c === "'") quote = undefined
      else word += c
      continue
    }
    if (c === '\\') {
      const next = line[index + 1]
      const escapes = next !== undefined && (next === '"' || (quote === undefined && (isBlank(next) || next === "'" || next === '\\')))
      if (escapes) {
        word += next
        present = true
        index += 1
      } else {
        word += c
        present = true
      }
      continue
    }
    if (quote === '"') {
      if (c === '"') quote = undefined
      else word += c
      continue
    }
    if (c === '"' || c === "'") {
      quote = c
      present = true
    } else if (isBlank(c)) {
      if (present) words.push(word)
      word = ''
      present = false
    } else {
      word += c
      present = true
    }
  }
  if (quote !== undefined) throw fail(texts.kUnclosedQuote)
  if (present) words.push(word)
  return words
}

/**
 * The launch configuration of a local server from its launch text: a command line, or the JSON
 * text of a configuration {command, args?, env?, cwd?}. `values` (the server's configuration
 * values) reach the server as environment variables.
 */
export function parseLocalCommand(command: string, values?: Record<string, unknown> | null): LocalLaunchConfig {
  const hasValues = values !== undefined && values !== null
  if (!command.trim().startsWith('{')) {
    const words = splitCommandLine(command)
    if (words.length === 0) throw fail(texts.kMissingCommand)
    const config: LocalLaunchConfig = { command: words[0]!, args: words.slice(1) }
    if (hasValues) config.env = configToEnv(values)
    return config
  }
  const parsed: unknown = JSON.parse(command)
  if (!isObject(parsed) || typeof parsed.command !== 'string' || parsed.command.trim() === '') throw fail(texts.kMissingCommand)
  let args: string[] = []
  if (parsed.args !== undefined) {
    if (!Array.isArray(parsed.args) || !parsed.args.every((arg) => typeof arg === 'string')) throw fail(texts.kBadArgs)
    args = [...(parsed.args as string[])]
  }
  if (parsed.cwd !== undefined && (typeof parsed.cwd !== 'string' || parsed.cwd.trim() === '')) throw fail(texts.kBadCwd)
  const env = parsed.env === undefined ? undefined : checkStringMap(parsed.env)
  const config: LocalLaunchConfig = { command: parsed.command, args }
  if (env !== undefined || hasValues) config.env = { ...(env ?? {}), ...(hasValues ? configToEnv(values) : {}) }
  if (typeof parsed.cwd === 'string') config.cwd = parsed.cwd
  return config
}

/** The request headers of a remote MCP server for this configuration and session. */
export function remoteMcpHeaders(config: RemoteMcpConfig, session: RemoteMcpSession): Record<string, string> {
  const headers: Record<string, string> = { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' }
  if (config.auth_type === 'auth') {
    const key = typeof config.auth_key === 'string' ? config.auth_key.trim() : ''
    if (key === '') throw fail(texts.kMissingCredential)
    headers.Authorization = /^bearer /i.test(key) ? key : `Bearer ${key}`
  } else if (config.auth_type === 'headers') {
    Object.assign(headers, checkStringMap(config.custom_headers ?? {}))
  }
  if (session.id !== undefined) {
    headers['Mcp-Session-Id'] = session.id
    headers['Mcp-Protocol-Version'] = kProtocolVersion
  }
  return headers
}

/** A failure of the page's own request (no HTTP answer at all), as when CORS refuses it. */
export class RemoteNetworkError extends Error {
  override name = 'RemoteNetworkError'
}

export interface RemotePostOptions {
  signal?: AbortSignal
  fetch?: typeof globalThis.fetch
}

/**
 * POSTs one JSON-RPC message; answers the body text. A new mcp-session-id of the answer is
 * kept in `session`. A non-success status fails with the first 300 characters of the body.
 */
export async function postRemoteMcp(config: RemoteMcpConfig, session: RemoteMcpSession, message: unknown, signal?: AbortSignal, fetcher: typeof globalThis.fetch = (i, o) => globalThis.fetch(i, o)): Promise<string> {
  const headers = remoteMcpHeaders(config, session)
  let answer: Response
  try {
    answer = await fetcher(config.url, { method: 'POST', headers, body: JSON.stringify(message), signal, redirect: 'error' })
  } catch (error) {
    if (signal?.aborted) throw signal.reason ?? error
    throw new RemoteNetworkError(error instanceof Error ? error.message : String(error))
  }
  const text = await answer.text()
  if (!answer.ok) throw fail(texts.kRemoteHttp, { status: answer.status, text: text.slice(0, 300) })
  const issued = answer.headers.get('mcp-session-id')
  if (issued) session.id = issued
  return text
}

function messagesOf(text: string): unknown[] {
  try {
    const value: unknown = JSON.parse(text)
    return Array.isArray(value) ? value : [value]
  } catch {
    const messages: unknown[] = []
    for (const line of text.split(/\r?\n/)) {
      if (!line.startsWith('data:')) continue
      try {
        messages.push(JSON.parse(line.slice('data:'.length).trim()))
      } catch {
        // Not a message: a comment or a partial event.
      }
    }
    return messages
  }
}

/**
 * The result of the reply to request `id` in a body: a JSON message, a batch array, or the
 * "data:" lines of an event stream. The first message with that id that is no request counts.
 */
export function readRemoteMcpReply(text: string, id: number): unknown {
  const reply = messagesOf(text).find((message) => isObject(message) && message.id === id && message.method === undefined) as
    | Record<string, unknown>
    | undefined
  if (!reply) throw fail(texts.kNoReply)
  if (reply.error !== undefined && reply.error !== null) {
    const message = isObject(reply.error) && typeof reply.error.message === 'string' && reply.error.message !== '' ? reply.error.message : translate(texts.kRequestFailed)
    throw new Error(message)
  }
  if (!('result' in reply)) throw fail(texts.kMissingResult)
  return reply.result
}

/** Checks the address of a remote server: it must parse and use http or https. */
export function checkRemoteUrl(url: unknown): URL {
  let parsed: URL
  try {
    parsed = new URL(String(url))
  } catch {
    throw fail(texts.kBadRemoteUrl)
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') throw fail(texts.kRemoteScheme)
  return parsed
}

/**
 * Calls tool `name` of a remote server from the page: initialize, notifications/initialized,
 * tools/call, then a DELETE of the server's session when one was issued. Network failures of
 * the two initialize requests throw RemoteNetworkError; the whole exchange is limited to 300 s.
 */
export async function callRemoteDirect(
  config: RemoteMcpConfig,
  name: string,
  args: Record<string, unknown>,
  signal?: AbortSignal,
  options: { fetch?: typeof globalThis.fetch; limitMs?: number } = {},
): Promise<unknown> {
  checkRemoteUrl(config.url)
  const fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init))
  const limit = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    limit.abort(fail(texts.kRemoteTimeout))
  }, options.limitMs ?? kRemoteLimitMs)
  const onAbort = () => limit.abort(signal?.reason)
  signal?.addEventListener('abort', onAbort, { once: true })
  if (signal?.aborted) onAbort()
  const session: RemoteMcpSession = {}
  try {
    const initialized = readRemoteMcpReply(
      await postRemoteMcp(
        config,
        session,
        { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: kProtocolVersion, capabilities: {}, clientInfo: { name: 'quorvaneai', version: '1' } } },
        limit.signal,
        fetcher,
      ),
      1,
    )
    const version = isObject(initialized) ? initialized.protocolVersion : undefined
    if (typeof version !== 'string' || !kSupportedProtocols.includes(version)) throw fail(texts.kUnsupportedProtocol)
    await postRemoteMcp(config, session, { jsonrpc: '2.0', method: 'notifications/initialized' }, limit.signal, fetcher)
    let called: string
    try {
      called = await postRemoteMcp(config, session, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name, arguments: args } }, limit.signal, fetcher)
    } catch (error) {
      // Only the initialize exchange may send the call on to the desktop client.
      if (error instanceof RemoteNetworkError) throw new Error(error.message)
      throw error
    }
    return readRemoteMcpReply(called, 2)
  } catch (error) {
    if (timedOut) throw fail(texts.kRemoteTimeout)
    throw error
  } finally {
    clearTimeout(timer)
    signal?.removeEventListener('abort', onAbort)
    if (session.id !== undefined) {
      let headers: Record<string, string> | undefined
      try {
        headers = remoteMcpHeaders(config, session)
      } catch {
        headers = undefined
      }
      if (headers) void fetcher(config.url, { method: 'DELETE', headers }).catch(() => undefined)
    }
  }
}

// Launch texts of local MCP servers, remote addresses, authentication types and imported JSON
// configurations. Every check fails with an McpError carrying the page text to show.

/** A failure of the MCP screens: `message` is the page text, `code` names a panel to show. */
export class McpError extends Error {
  code?: string
  constructor(message: string, code?: string) {
    super(message)
    this.name = 'McpError'
    if (code !== undefined) this.code = code
  }
}

export type AuthType = 'none' | 'auth' | 'headers'

/** What the host receives as "config" of a local server. */
export interface LocalConfig {
  command: string
  args: string[]
  env?: Record<string, string>
  cwd?: string
}

export interface ImportedEntry {
  name: string
  desc?: string
  type: 'remote' | 'local'
  url?: string
  command?: string
  auth_type: AuthType
  authProvided?: boolean
  auth_key?: string
  custom_headers?: Record<string, string>
}

export const kUnclosedQuote = '启动命令的引号未闭合'
export const kEnterCommand = '请输入启动命令'
export const kArgsNotStrings = 'args 必须是字符串数组'
export const kBadCwd = 'cwd 必须是有效的目录路径'
export const kNotStringMap = '请求头和环境变量必须是字符串键值对象'
export const kUrlTooLong = '服务地址不能超过 255 字符'
export const kBadUrl = '请输入有效的 MCP 服务地址'
export const kUrlScheme = '服务地址必须使用 HTTP 或 HTTPS'
export const kBadAuthType = '不支持的鉴权方式'
export const kConfigNotObject = 'MCP 配置必须是 JSON 对象'
export const kNoConfig = '没有找到 MCP 配置'
export const kNeedUrlOrCommand = 'MCP 配置需要 url 或 command'
export const kUrlAndCommand = '同一配置不能同时包含 url 和 command'
export const kOnlyRemoteOrLocal = '仅支持添加 Remote MCP 或 Local MCP'

export const kMaxUrlLength = 255

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Splits a command line into words the way a POSIX shell groups quotes and backslashes. */
export function splitCommandLine(text: string): string[] {
  const words: string[] = []
  let word = ''
  let present = false
  let quote: '"' | "'" | undefined
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!
    if (quote === "'") {
      if (c === "'") quote = undefined
      else word += c
      continue
    }
    if (quote === '"') {
      if (c === '"') quote = undefined
      else if (c === '\\' && text[i + 1] === '"') word += text[++i]
      else word += c
      continue
    }
    if (c === '\\' && i + 1 < text.length && /["'\s\\]/.test(text[i + 1]!)) {
      word += text[++i]
      present = true
      continue
    }
    if (c === '"' || c === "'") {
      quote = c
      present = true
      continue
    }
    if (/\s/.test(c)) {
      if (present) words.push(word)
      word = ''
      present = false
      continue
    }
    word += c
    present = true
  }
  if (quote) throw new McpError(kUnclosedQuote)
  if (present) words.push(word)
  return words
}

/** Configuration values as environment texts: null and absent dropped, objects as compact JSON. */
export function configToEnv(values: Record<string, unknown> | null | undefined): Record<string, string> {
  const env: Record<string, string> = {}
  for (const [name, value] of Object.entries(values ?? {})) {
    if (value === null || value === undefined) continue
    if (typeof value === 'string') env[name] = value
    else if (typeof value === 'object') env[name] = JSON.stringify(value)
    else env[name] = String(value)
  }
  return env
}

/** A copy of an object whose values are all texts; fails otherwise (a list is no such object). */
export function checkStringMap(value: unknown): Record<string, string> {
  if (!isPlainObject(value) || Object.values(value).some((entry) => typeof entry !== 'string')) throw new McpError(kNotStringMap)
  return { ...(value as Record<string, string>) }
}

/**
 * The launch configuration of a local server from its launch text: a command line, or the JSON
 * text of a configuration {command, args?, env?, cwd?}. `values` (the server's configuration
 * values) reach the server as environment variables. A JSON syntax error passes on.
 */
export function parseLocalCommand(command: string, values?: Record<string, unknown> | null): LocalConfig {
  if (!command.trim().startsWith('{')) {
    // The whole text is split, so that an escaped blank at its end stays part of the last word.
    const words = splitCommandLine(command)
    const first = words[0]
    if (first === undefined || first.trim() === '') throw new McpError(kEnterCommand)
    const config: LocalConfig = { command: first, args: words.slice(1) }
    if (values) config.env = configToEnv(values)
    return config
  }
  return localConfigOf(JSON.parse(command) as unknown, values)
}

function localConfigOf(raw: unknown, values?: Record<string, unknown> | null): LocalConfig {
  const object = isPlainObject(raw) ? raw : {}
  if (typeof object.command !== 'string' || object.command.trim() === '') throw new McpError(kEnterCommand)
  if (object.args !== undefined && (!Array.isArray(object.args) || object.args.some((arg) => typeof arg !== 'string'))) {
    throw new McpError(kArgsNotStrings)
  }
  if (object.cwd !== undefined && (typeof object.cwd !== 'string' || object.cwd.trim() === '')) throw new McpError(kBadCwd)
  const env = object.env !== undefined ? checkStringMap(object.env) : undefined
  const config: LocalConfig = { command: object.command, args: [...((object.args as string[] | undefined) ?? [])] }
  if (env || values) config.env = { ...(env ?? {}), ...configToEnv(values) }
  if (typeof object.cwd === 'string') config.cwd = object.cwd
  return config
}

/** The trimmed address of a remote server, checked for length and scheme. */
export function checkServerUrl(text: string): string {
  const trimmed = String(text ?? '').trim()
  if (trimmed.length > kMaxUrlLength) throw new McpError(kUrlTooLong)
  let url: URL
  try {
    url = new URL(trimmed)
  } catch {
    throw new McpError(kBadUrl)
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new McpError(kUrlScheme)
  return trimmed
}

export function normalizeAuthType(value: unknown): AuthType {
  if (value === undefined || value === null || value === '' || value === 'none') return 'none'
  if (value === 'key' || value === 'auth') return 'auth'
  if (value === 'headers') return 'headers'
  throw new McpError(kBadAuthType)
}

/** The authentication type of a stored or answered value; one that is not understood reads as none. */
export function safeAuthType(value: unknown): AuthType {
  try {
    return normalizeAuthType(value)
  } catch {
    return 'none'
  }
}

/** The remote and local server entries of a pasted JSON configuration. */
export function importMcpConfig(text: string): ImportedEntry[] {
  const root = JSON.parse(text) as unknown
  if (!isPlainObject(root)) throw new McpError(kConfigNotObject)
  let entries: Array<[string, unknown]>
  if (isPlainObject(root.mcpServers)) entries = Object.entries(root.mcpServers)
  else if ('url' in root || 'command' in root) {
    const name = typeof root.name === 'string' ? root.name : typeof root.title === 'string' ? root.title : ''
    entries = [[name, root]]
  } else entries = Object.entries(root)
  if (entries.length === 0) throw new McpError(kNoConfig)
  return entries.map(([name, value]) => importEntry(name, value))
}

function importEntry(name: string, value: unknown): ImportedEntry {
  if (!isPlainObject(value)) throw new McpError(kNeedUrlOrCommand)
  const hasUrl = typeof value.url === 'string'
  const hasCommand = typeof value.command === 'string'
  if (!hasUrl && !hasCommand) throw new McpError(kNeedUrlOrCommand)
  if (hasUrl && hasCommand) throw new McpError(kUrlAndCommand)
  if (value.type === 'plugin') throw new McpError(kOnlyRemoteOrLocal)
  const desc = typeof value.desc === 'string' ? value.desc : undefined
  if (hasUrl) {
    const headers = value.headers ?? value.custom_headers
    const entry: ImportedEntry = {
      name,
      type: 'remote',
      url: checkServerUrl(value.url as string),
      auth_type: normalizeAuthType(value.auth_type ?? (headers !== undefined ? 'headers' : 'none')),
      authProvided: value.auth_type !== undefined || headers !== undefined,
    }
    if (desc !== undefined) entry.desc = desc
    if (typeof value.auth_key === 'string') entry.auth_key = value.auth_key
    if (headers !== undefined) entry.custom_headers = checkStringMap(headers)
    return entry
  }
  const entry: ImportedEntry = { name, type: 'local', command: JSON.stringify(localConfigOf(value)), auth_type: 'none' }
  if (desc !== undefined) entry.desc = desc
  return entry
}

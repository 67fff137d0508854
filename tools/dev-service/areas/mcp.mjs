// The MCP hub: "mcp/list", "mcp/get", "mcp/added", "mcp/del", "mcp/config/verify" and "mcp/info",
// which discovers a remote MCP server on this machine. The area also runs the test remote MCP
// server (lib/remoteMcp.mjs); its addresses are `service.remoteMcp.urls`.
//
// Scenario options (scenario.mcp): catalogue (extra hub records), verifyKey (the value a
// plugin's "api_key" must have), infoNeedsLogin.
import { envelope, failure, parseJson, parseMultipart } from '../lib/http.mjs'
import { startRemoteMcp } from '../lib/remoteMcp.mjs'

export const kVerifyFailed = '插件配置校验失败'
export const kRemoteOnlyLocal = '仅支持本机的 MCP 服务地址'
export const kNeedsAuth = '该 MCP 服务需要认证'
const kLoopback = new Set(['127.0.0.1', 'localhost', '[::1]'])

function officialCatalogue() {
  return [
    {
      id: 55,
      type: 'plugin',
      kind: 'official',
      label: '云端执行',
      desc: 'Runs the agent in the cloud.',
      status: 1,
      user_id: 0,
      tools: '[]',
      config_schema: '',
    },
    {
      id: 61,
      type: 'plugin',
      kind: 'official',
      label: 'Weather',
      desc: 'Weather forecasts by city.',
      status: 1,
      user_id: 0,
      tools: JSON.stringify([{ name: 'forecast', description: 'Forecast for a city', inputSchema: { type: 'object' } }]),
      config_schema: JSON.stringify([{ name: 'api_key', type: 'password', title: 'API Key', required: true }]),
    },
    { id: 62, type: 'plugin', kind: 'official', label: 'Retired', desc: 'No longer offered.', status: 3, user_id: 0, tools: '[]', config_schema: '' },
  ]
}

async function formBody(ctx) {
  const type = ctx.request.headers['content-type'] ?? ''
  const bytes = await ctx.body()
  let body
  if (type.includes('application/x-www-form-urlencoded')) body = Object.fromEntries(new URLSearchParams(bytes.toString('utf8')))
  else if (type.includes('multipart/form-data')) {
    body = Object.fromEntries(parseMultipart(type, bytes).map((part) => [part.name, part.data.toString('utf8')]))
  } else body = parseJson(bytes)
  ctx.entry.body = body
  return body
}

function parsedText(value) {
  if (typeof value !== 'string' || value === '') return value === '' ? null : value
  try {
    return JSON.parse(value)
  } catch {
    return value
  }
}

/** Posts one JSON-RPC message to a remote MCP server; answers {status, headers, json}. */
async function rpc(url, headers, message, session) {
  const response = await fetch(url, {
    method: 'POST',
    headers: {
      accept: 'application/json, text/event-stream',
      'content-type': 'application/json',
      ...headers,
      ...(session ? { 'mcp-session-id': session, 'mcp-protocol-version': '2025-06-18' } : {}),
    },
    body: JSON.stringify(message),
    redirect: 'error',
    signal: AbortSignal.timeout(15_000),
  })
  const text = await response.text()
  let json
  try {
    json = text ? JSON.parse(text) : undefined
  } catch {
    const line = text.split('\n').find((entry) => entry.startsWith('data:'))
    json = line ? JSON.parse(line.slice(5)) : undefined
  }
  return { status: response.status, headers: response.headers, json }
}

function credentialHeaders(options) {
  if (options.auth_type === 'auth' || options.auth_type === 'key') {
    const key = String(options.auth_key ?? '').trim()
    if (!key) return {}
    return { authorization: /^bearer /i.test(key) ? key : `Bearer ${key}` }
  }
  if (options.auth_type === 'headers' && options.custom_headers && typeof options.custom_headers === 'object') {
    return Object.fromEntries(Object.entries(options.custom_headers).map(([name, value]) => [name, String(value)]))
  }
  return {}
}

export function createMcpArea(service) {
  const own = new Map() // id → record added by a user
  let nextId = 1000
  let remote
  const settings = () => service.scenario.mcp ?? {}
  const catalogue = () => [...officialCatalogue(), ...(settings().catalogue ?? [])]
  const find = (id) => own.get(String(id)) ?? catalogue().find((record) => String(record.id) === String(id))

  async function info(ctx) {
    const body = ctx.request.headers['content-type']?.includes('json') ? await ctx.json() : await formBody(ctx)
    let url
    try {
      url = new URL(String(body.url ?? ''))
    } catch {
      return failure(ctx.response, 0, '请输入有效的 MCP 服务地址')
    }
    if (!kLoopback.has(url.hostname)) return failure(ctx.response, 0, kRemoteOnlyLocal)
    let options = {}
    try {
      options = typeof body.options === 'string' ? JSON.parse(body.options) : body.options ?? {}
    } catch {
      return failure(ctx.response, 0, '认证配置无效')
    }
    const headers = credentialHeaders(options)
    try {
      const init = await rpc(url.href, headers, {
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'dev-service', version: '1' } },
      })
      if (init.status === 401 || init.status === 403) {
        const challenge = init.headers.get('www-authenticate') ?? ''
        return envelope(ctx.response, { auth_type: /^bearer/i.test(challenge) ? 'auth' : 'headers' }, { code: 0, msg: kNeedsAuth })
      }
      if (init.status >= 300 || !init.json?.result) return failure(ctx.response, 0, `MCP 服务返回 HTTP ${init.status}`)
      const session = init.headers.get('mcp-session-id') ?? undefined
      await rpc(url.href, headers, { jsonrpc: '2.0', method: 'notifications/initialized' }, session)
      const list = await rpc(url.href, headers, { jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} }, session)
      if (!Array.isArray(list.json?.result?.tools)) return failure(ctx.response, 0, 'MCP 返回的工具列表格式错误')
      const result = init.json.result
      envelope(ctx.response, {
        name: result.serverInfo?.name ?? null,
        desc: result.instructions ?? null,
        auth_type: options.auth_type ?? 'none',
        tools: list.json.result.tools,
        config_schema: null,
        site: `${url.origin}/`,
      })
    } catch (error) {
      failure(ctx.response, 0, `无法连接 MCP 服务：${error?.message ?? error}`)
    }
  }

  return {
    name: 'mcp',
    own,
    get remote() {
      return remote
    },
    async start() {
      remote = await startRemoteMcp()
      service.remoteMcp = remote
    },
    async close() {
      await remote?.close()
      remote = undefined
    },
    reset() {
      own.clear()
      nextId = 1000
    },
    routes: {
      'GET mcp/list': (ctx) => {
        const source = ctx.url.searchParams.get('source') ?? 'system'
        const keyword = (ctx.url.searchParams.get('keyword') ?? '').toLowerCase()
        const records =
          source === 'self'
            ? [...own.values()].filter((record) => ctx.user && record.user_id === ctx.user.id)
            : catalogue().filter((record) => record.status !== 10)
        const list = records.filter((record) => !keyword || `${record.label} ${record.desc}`.toLowerCase().includes(keyword))
        envelope(ctx.response, { list, total: list.length })
      },
      'GET mcp/get': (ctx) => {
        const record = find(ctx.url.searchParams.get('id'))
        if (!record) return failure(ctx.response, 0, 'MCP 服务不存在')
        envelope(ctx.response, record)
      },
      'POST mcp/added': {
        auth: true,
        handler: async (ctx) => {
          const body = await formBody(ctx)
          const existing = body.id ? own.get(String(body.id)) : undefined
          if (body.id && !existing) return failure(ctx.response, 0, 'MCP 服务不存在')
          if (existing && existing.user_id !== ctx.user.id) return failure(ctx.response, 0, '无权修改该 MCP 服务')
          const id = existing ? existing.id : nextId++
          const record = {
            ...body,
            id,
            user_id: ctx.user.id,
            status: 1,
            kind: 'third',
            label: body.title ?? body.label ?? '',
            tools: parsedText(body.tools) ?? [],
            config_schema: parsedText(body.config_schema),
            custom_headers: parsedText(body.custom_headers),
            config: parsedText(body.config),
          }
          own.set(String(id), record)
          envelope(ctx.response, record)
        },
      },
      'POST mcp/del': {
        auth: true,
        handler: async (ctx) => {
          const body = await formBody(ctx)
          const record = own.get(String(body.id))
          if (!record || record.user_id !== ctx.user.id) return failure(ctx.response, 0, 'MCP 服务不存在')
          own.delete(String(body.id))
          envelope(ctx.response, null)
        },
      },
      'POST mcp/config/verify': async (ctx) => {
        const body = await ctx.json()
        const key = settings().verifyKey ?? 'good-key'
        const config = typeof body.config === 'string' ? parsedText(body.config) : body.config
        if (config?.api_key !== undefined && config.api_key !== key) return failure(ctx.response, 0, kVerifyFailed)
        envelope(ctx.response, { ok: true })
      },
      'POST mcp/info': {
        auth: false,
        handler: async (ctx) => {
          if (settings().infoNeedsLogin && !ctx.user) return failure(ctx.response, 401, '请先登录')
          return info(ctx)
        },
      },
    },
  }
}

// Remote calls from the page against the development service's test remote MCP server and a
// small MCP server of the test's own, over real sockets on 127.0.0.1.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createServer as createHttpServer, type IncomingMessage, type Server } from 'node:http'
import { createServer } from 'node:net'
import type { AddressInfo } from 'node:net'
import {
  callRemoteDirect,
  callRemoteTool,
  localCallConfig,
  readRemoteMcpReply,
  RemoteNetworkError,
  remoteMcpHeaders,
} from '../../src/extensions/remoteCall'
import { setLanguage } from '../../src/shared/appSetting'
// @ts-expect-error: a plain ES module of the development service
import { kRemoteHeader, kRemoteKey, startRemoteMcp } from '../../../tools/dev-service/lib/remoteMcp.mjs'
import { failure } from '../support/failure'

let remote: { urls: { open: string; key: string; headers: string; nocors: string }; calls: Array<{ door: string; body: any; session: string | null }>; close(): Promise<void> }

beforeAll(async () => {
  setLanguage('zh-CN')
  remote = await startRemoteMcp()
})
afterAll(async () => {
  setLanguage('system')
  await remote.close()
})

describe('remoteMcpHeaders', () => {
  it.each([
    [{ url: 'u', auth_type: 'none' }, {}, {}],
    [{ url: 'u', auth_type: 'auth', auth_key: ' k ' }, {}, { Authorization: 'Bearer k' }],
    [{ url: 'u', auth_type: 'auth', auth_key: 'BEARER k' }, {}, { Authorization: 'BEARER k' }],
    [{ url: 'u', auth_type: 'headers', custom_headers: { 'X-Api-Key': 'v' } }, {}, { 'X-Api-Key': 'v' }],
    [{ url: 'u', auth_type: 'none' }, { id: 's1' }, { 'Mcp-Session-Id': 's1', 'Mcp-Protocol-Version': '2025-06-18' }],
    [{ url: 'u', auth_type: 'auth', auth_key: 'k1' }, {}, { Authorization: 'Bearer k1' }],
    [{ url: 'u', auth_type: 'auth', auth_key: 'BEARER k2' }, {}, { Authorization: 'BEARER k2' }],
    [{ url: 'u' }, {}, {}],
    [
      { url: 'u', auth_type: 'headers', custom_headers: { 'X-Key': 'v' } },
      { id: 's1' },
      { 'X-Key': 'v', 'Mcp-Session-Id': 's1', 'Mcp-Protocol-Version': '2025-06-18' },
    ],
  ])('%j with session %j', (config, session, extra) => {
    expect(remoteMcpHeaders(config as never, session)).toEqual({ Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json', ...extra })
  })
  it.each([
    [{ url: 'u', auth_type: 'auth', auth_key: ' ' }, '缺少远程 MCP 访问凭证'],
    [{ url: 'u', auth_type: 'auth' }, '缺少远程 MCP 访问凭证'],
    [{ url: 'u', auth_type: 'headers', custom_headers: { 'X-Key': 1 } }, '请求头和环境变量必须是字符串键值对象'],
  ])('%j fails', (config, message) => {
    expect(failure(() => remoteMcpHeaders(config))).toBe(message)
    expect(failure(() => remoteMcpHeaders(config, {}))).toBe(message)
  })
})

describe('readRemoteMcpReply', () => {
  it.each([
    ['{"jsonrpc":"2.0","id":2,"result":{"ok":1}}', { ok: 1 }, undefined],
    ['[{"jsonrpc":"2.0","method":"x","id":2},{"jsonrpc":"2.0","id":2,"result":3}]', 3, undefined],
    ['event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\ndata: {"jsonrpc":"2.0","id":2,"result":"sse"}\n\n', 'sse', undefined],
    ['{"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"bad tool"}}', undefined, 'bad tool'],
    ['{"jsonrpc":"2.0","id":2,"error":{"code":1}}', undefined, 'MCP 请求失败'],
    ['{"jsonrpc":"2.0","id":2}', undefined, 'MCP 响应缺少 result'],
    ['{"jsonrpc":"2.0","id":3,"result":1}', undefined, 'MCP 响应缺少结果'],
    ['not json', undefined, 'MCP 响应缺少结果'],
    ['', undefined, 'MCP 响应缺少结果'],
    [
      '[{"jsonrpc":"2.0","id":2,"method":"sampling/createMessage"},{"jsonrpc":"2.0","id":1,"result":"other"},{"jsonrpc":"2.0","id":2,"result":"mine"}]',
      'mine',
      undefined,
    ],
    [
      'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\nevent: message\ndata: {"jsonrpc":"2.0","id":2,"result":{"content":[]}}\n\n',
      { content: [] },
      undefined,
    ],
    ['data: [{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":2,"result":"batched"}]\n\n', 'batched', undefined],
    ['{"jsonrpc":"2.0","id":2,"result":null}', null, undefined],
    ['{"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool"}}', undefined, 'Unknown tool'],
    ['{"jsonrpc":"2.0","id":2,"error":{"code":-1}}', undefined, 'MCP 请求失败'],
  ])('%s', (text, result, message) => {
    if (message) expect(failure(() => readRemoteMcpReply(text, 2))).toBe(message)
    else expect(readRemoteMcpReply(text, 2)).toEqual(result)
  })
})

describe('callRemoteDirect', () => {
  const call = { name: 'add', arguments: { a: 2, b: 40 } }
  it.each([
    ['open', () => ({ url: remote.urls.open, auth_type: 'none' })],
    ['key', () => ({ url: remote.urls.key, auth_type: 'auth', auth_key: kRemoteKey })],
    ['headers', () => ({ url: remote.urls.headers, auth_type: 'headers', custom_headers: { 'X-Api-Key': kRemoteHeader } })],
  ])('calls the %s server with its session', async (door, config) => {
    const before = remote.calls.length
    expect(await callRemoteDirect(config() as never, call, new AbortController().signal)).toEqual({ content: [{ type: 'text', text: '42' }] })
    const calls = remote.calls.slice(before)
    expect(calls.map((entry) => entry.body.method)).toEqual(['initialize', 'notifications/initialized', 'tools/call'])
    expect(calls.every((entry) => entry.door === door)).toBe(true)
    expect(calls[0]!.session).toBeNull()
    expect(calls[2]!.session).toMatch(/^[0-9a-f-]{36}$/)
  })

  it('a wrong key fails with the status and the body', async () => {
    await expect(callRemoteDirect({ url: remote.urls.key, auth_type: 'auth', auth_key: 'nope' }, call, new AbortController().signal)).rejects.toThrow(
      /^远程 MCP 返回 HTTP 401: \{"jsonrpc":"2.0"/,
    )
  })

  it.each([
    ['not a url', '远程 MCP 地址无效'],
    ['ftp://127.0.0.1/mcp', '远程 MCP 地址必须使用 HTTP 或 HTTPS'],
  ])('refuses %s before any request', async (url, message) => {
    await expect(callRemoteDirect({ url, auth_type: 'none' }, call, new AbortController().signal)).rejects.toThrow(message)
  })

  it('a server the page cannot reach fails as a network failure', async () => {
    const server = createServer()
    await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
    const port = (server.address() as { port: number }).port
    await new Promise<void>((done) => server.close(() => done()))
    await expect(callRemoteDirect({ url: `http://127.0.0.1:${port}/mcp`, auth_type: 'none' }, call, new AbortController().signal)).rejects.toBeInstanceOf(RemoteNetworkError)
  })

  it('an unsupported protocol version and the overall limit fail with their texts', async () => {
    const fake = (version: string, hang = false) => async (_url: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body ?? '{}'))
      if (hang) {
        return new Promise<Response>((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('Aborted', 'AbortError'))))
      }
      return new Response(JSON.stringify({ jsonrpc: '2.0', id: body.id, result: { protocolVersion: version } }), { status: 200 })
    }
    await expect(callRemoteDirect({ url: 'http://h/mcp', auth_type: 'none' }, call, new AbortController().signal, { fetch: fake('1999-01-01') })).rejects.toThrow('MCP 协议版本不受支持')
    await expect(callRemoteDirect({ url: 'http://h/mcp', auth_type: 'none' }, call, new AbortController().signal, { fetch: fake('', true), limitMs: 20 })).rejects.toThrow('远程 MCP 调用超时')
  })
})

describe('a remote call from the page against a server of its own', () => {
  let server: Server
  let url = ''
  const seen: Array<{ method: string; body: any; session: string | undefined; auth: string | undefined }> = []
  let protocol = '2025-06-18'

  async function body(request: IncomingMessage): Promise<string> {
    let text = ''
    for await (const chunk of request) text += chunk
    return text
  }

  beforeAll(async () => {
    server = createHttpServer(async (request, response) => {
      const text = await body(request)
      const message = text ? JSON.parse(text) : undefined
      seen.push({ method: request.method!, body: message, session: request.headers['mcp-session-id'] as string | undefined, auth: request.headers.authorization })
      if (request.method === 'DELETE') return response.writeHead(204).end()
      if (message.method === 'initialize') {
        response.writeHead(200, { 'content-type': 'application/json', 'mcp-session-id': 'session-9' })
        return response.end(JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { protocolVersion: protocol, capabilities: {} } }))
      }
      if (message.method === 'notifications/initialized') return response.writeHead(202).end()
      if (message.params.name === 'broken') return response.writeHead(500).end('x'.repeat(400))
      response.writeHead(200, { 'content-type': 'text/event-stream' })
      response.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: message.params.arguments.q }] } })}\n\n`)
    })
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
    url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/mcp`
  })
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())))

  // Waits until `count` DELETEs arrived; 30 s is only the failure deadline.
  async function deletes(count: number): Promise<void> {
    const deadline = Date.now() + 30_000
    while (seen.filter((entry) => entry.method === 'DELETE').length < count && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10))
  }

  it('initialize, initialized, tools/call with the session, then DELETE', async () => {
    seen.length = 0
    const result = await callRemoteDirect({ url, auth_type: 'auth', auth_key: 'secret' }, { name: 'echo', arguments: { q: 'hello' } })
    expect(result).toEqual({ content: [{ type: 'text', text: 'hello' }] })
    await deletes(1)
    expect(seen.map((entry) => [entry.method, entry.body?.method, entry.session, entry.auth])).toEqual([
      ['POST', 'initialize', undefined, 'Bearer secret'],
      ['POST', 'notifications/initialized', 'session-9', 'Bearer secret'],
      ['POST', 'tools/call', 'session-9', 'Bearer secret'],
      ['DELETE', undefined, 'session-9', 'Bearer secret'],
    ])
  })

  it('a failing status gives the first 300 characters of the body, and the session is still deleted', async () => {
    seen.length = 0
    await expect(callRemoteDirect({ url }, { name: 'broken', arguments: {} })).rejects.toThrow(`远程 MCP 返回 HTTP 500: ${'x'.repeat(300)}`)
    await deletes(1)
    expect(seen.at(-1)).toMatchObject({ method: 'DELETE', session: 'session-9' })
  })

  it('an unsupported protocol version, a bad address and another scheme fail', async () => {
    protocol = '2023-01-01'
    await expect(callRemoteDirect({ url }, { name: 'echo', arguments: { q: '' } })).rejects.toThrow('MCP 协议版本不受支持')
    protocol = '2025-06-18'
    await expect(callRemoteDirect({ url: 'not a url' }, { name: 'echo', arguments: {} })).rejects.toThrow('远程 MCP 地址无效')
    await expect(callRemoteDirect({ url: 'ftp://127.0.0.1/mcp' }, { name: 'echo', arguments: {} })).rejects.toThrow('远程 MCP 地址必须使用 HTTP 或 HTTPS')
  })

  it('the caller\'s abort passes on with its reason', async () => {
    const stop = new AbortController()
    const reason = new Error('stopped by the user')
    stop.abort(reason)
    await expect(callRemoteDirect({ url }, { name: 'echo', arguments: { q: '' } }, stop.signal)).rejects.toBe(reason)
  })
})

describe('local server calls', () => {
  it('send the configuration values as environment variables', () => {
    expect(localCallConfig({ command: 'npx -y srv', config: { TOKEN: 't', N: 3 } })).toEqual({ command: 'npx', args: ['-y', 'srv'], env: { TOKEN: 't', N: '3' } })
    expect(localCallConfig({ command: '{"command":"uvx","args":["a"]}' })).toEqual({ command: 'uvx', args: ['a'] })
  })
})

describe('callRemoteTool', () => {
  class Bridge {
    connected = false
    up = false
    tries = 0
    calls: Array<{ method: string; params: any; timeout?: number }> = []
    async ensureConnected() {
      this.tries += 1
      if (!this.up) throw new Error('连接失败')
      this.connected = true
    }
    async call<T>(method: string, params?: any, timeout?: number): Promise<T> {
      this.calls.push({ method, params, timeout })
      return { content: [{ type: 'text', text: 'via client' }] } as T
    }
  }
  const call = { name: 'add', arguments: { a: 1, b: 2 } }
  const unreachable = async () => {
    throw new TypeError('Failed to fetch')
  }

  it('goes through the connected client with 310 s', async () => {
    const bridge = new Bridge()
    bridge.connected = true
    const config = { url: remote.urls.key, auth_type: 'auth' as const, auth_key: kRemoteKey }
    await callRemoteTool(config, call, 'c1', new AbortController().signal, { bridge: () => bridge, mobile: false })
    expect(bridge.calls).toEqual([{ method: 'mcp_call_tool', params: { callId: 'c1', remote: config, call }, timeout: 310_000 }])
  })

  it('calls from the page without a client', async () => {
    const bridge = new Bridge()
    const answer = await callRemoteTool({ url: remote.urls.open, auth_type: 'none' }, call, 'c2', new AbortController().signal, { bridge: () => bridge, mobile: false })
    expect(answer).toEqual({ content: [{ type: 'text', text: '3' }] })
    expect(bridge.calls).toEqual([])
  })

  it('refuses an unreachable server on a phone', async () => {
    await expect(
      callRemoteTool({ url: remote.urls.nocors, auth_type: 'none' }, call, 'c3', new AbortController().signal, { bridge: () => new Bridge(), mobile: true, fetch: unreachable }),
    ).rejects.toThrow('浏览器无法访问该远程 MCP（可能未允许跨域），请在电脑客户端中使用。')
  })

  it('waits for the client every second, listed as waiting, then calls through it', async () => {
    const bridge = new Bridge()
    const waiting: boolean[] = []
    let time = 0
    const answer = await callRemoteTool({ url: remote.urls.nocors, auth_type: 'none' }, call, 'c4', new AbortController().signal, {
      bridge: () => bridge,
      mobile: false,
      fetch: unreachable,
      onWaiting: (value) => waiting.push(value),
      now: () => time,
      sleep: async (ms) => {
        time += ms
        if (time >= 3000) bridge.up = true
      },
    })
    expect(answer).toEqual({ content: [{ type: 'text', text: 'via client' }] })
    expect([bridge.tries, waiting]).toEqual([4, [true, false]])
    expect(bridge.calls.map((entry) => entry.method)).toEqual(['mcp_call_tool'])
  })

  it('gives up after 600 s without a client', async () => {
    const bridge = new Bridge()
    let time = 0
    await expect(
      callRemoteTool({ url: remote.urls.nocors, auth_type: 'none' }, call, 'c5', new AbortController().signal, {
        bridge: () => bridge,
        mobile: false,
        fetch: unreachable,
        now: () => time,
        sleep: async (ms) => void (time += ms),
      }),
    ).rejects.toThrow('等待桌面客户端连接超时，未执行。')
    expect(bridge.tries).toBe(601)
    expect(bridge.calls).toEqual([])
  })
})

// Remote calls from the page against the development service's test remote MCP server, over
// real sockets on 127.0.0.1.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createServer } from 'node:net'
import {
  callRemoteDirect,
  callRemoteTool,
  localCallConfig,
  readRemoteMcpReply,
  RemoteNetworkError,
  remoteMcpHeaders,
} from '../../src/extensions/remoteCall'
// @ts-expect-error: a plain ES module of the development service
import { kRemoteHeader, kRemoteKey, startRemoteMcp } from '../../../tools/dev-service/lib/remoteMcp.mjs'

let remote: { urls: { open: string; key: string; headers: string; nocors: string }; calls: Array<{ door: string; body: any; session: string | null }>; close(): Promise<void> }

beforeAll(async () => {
  remote = await startRemoteMcp()
})
afterAll(async () => {
  await remote.close()
})

function failure(run: () => unknown): string | undefined {
  try {
    run()
    return undefined
  } catch (error) {
    return (error as Error).message
  }
}

describe('remoteMcpHeaders', () => {
  it.each([
    [{ url: 'u', auth_type: 'none' }, {}, {}],
    [{ url: 'u', auth_type: 'auth', auth_key: ' k ' }, {}, { Authorization: 'Bearer k' }],
    [{ url: 'u', auth_type: 'auth', auth_key: 'BEARER k' }, {}, { Authorization: 'BEARER k' }],
    [{ url: 'u', auth_type: 'headers', custom_headers: { 'X-Api-Key': 'v' } }, {}, { 'X-Api-Key': 'v' }],
    [{ url: 'u', auth_type: 'none' }, { id: 's1' }, { 'Mcp-Session-Id': 's1', 'Mcp-Protocol-Version': '2025-06-18' }],
  ])('%j with session %j', (config, session, extra) => {
    expect(remoteMcpHeaders(config as never, session)).toEqual({ Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json', ...extra })
  })
  it('a blank key fails', () => {
    expect(failure(() => remoteMcpHeaders({ url: 'u', auth_type: 'auth', auth_key: ' ' }))).toBe('缺少远程 MCP 访问凭证')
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

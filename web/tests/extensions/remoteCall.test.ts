// Remote calls from the page against the development service's test remote MCP server, over
// real sockets on 127.0.0.1.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createServer } from 'node:net'
import {
  callRemoteDirect,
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

import { createServer, type IncomingMessage, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { callRemoteDirect, checkStringMap, configToEnv, parseLocalCommand, readRemoteMcpReply, remoteMcpHeaders } from '../../src/runtime/mcpCalls'
import { languageSetting } from '../../src/settings/appSetting'

beforeAll(() => {
  languageSetting.value = 'zh-CN'
})
afterAll(() => {
  languageSetting.value = 'system'
})

function failure(run: () => unknown): string {
  try {
    run()
  } catch (error) {
    return (error as Error).message
  }
  throw new Error('expected a failure')
}

describe('parseLocalCommand', () => {
  it.each([
    {
      name: 'quotes and an escaped space keep their spaces',
      text: `npx -y "a b" 'c d' e\\ f`,
      config: { command: 'npx', args: ['-y', 'a b', 'c d', 'e f'] },
    },
    { name: 'a pair of empty quotes is an empty argument', text: `run "" ''`, config: { command: 'run', args: ['', ''] } },
    { name: 'the other quote inside a quote is literal', text: `echo "it's" '"x"'`, config: { command: 'echo', args: ["it's", '"x"'] } },
    { name: 'a backslash before a quote inside double quotes', text: `echo "say \\"hi\\""`, config: { command: 'echo', args: ['say "hi"'] } },
    { name: 'a backslash before another character stays', text: `dir C:\\path\\to`, config: { command: 'dir', args: ['C:\\path\\to'] } },
    { name: 'backslashes inside single quotes stay', text: `echo 'a\\ b'`, config: { command: 'echo', args: ['a\\ b'] } },
    { name: 'an escaped backslash', text: `echo a\\\\b`, config: { command: 'echo', args: ['a\\b'] } },
    { name: 'runs of blanks and tabs', text: ` \tuvx   tool\t--x  `, config: { command: 'uvx', args: ['tool', '--x'] } },
  ])('$name', ({ text, config }) => {
    expect(parseLocalCommand(text)).toEqual(config)
  })

  it.each([
    ['an unclosed double quote', 'npx "a b', '启动命令的引号未闭合'],
    ['an unclosed single quote', "npx 'a", '启动命令的引号未闭合'],
    ['no word', '   ', '请输入启动命令'],
    ['JSON without command', '{"args":[]}', '请输入启动命令'],
    ['JSON with a blank command', '{"command":" "}', '请输入启动命令'],
    ['JSON args that are not texts', '{"command":"x","args":[1]}', 'args 必须是字符串数组'],
    ['JSON with a blank cwd', '{"command":"x","cwd":""}', 'cwd 必须是有效的目录路径'],
    ['JSON env with a number', '{"command":"x","env":{"A":1}}', '请求头和环境变量必须是字符串键值对象'],
    ['JSON env that is a list', '{"command":"x","env":["A"]}', '请求头和环境变量必须是字符串键值对象'],
  ])('%s fails', (_name, text, message) => {
    expect(failure(() => parseLocalCommand(text))).toBe(message)
  })

  it('a JSON syntax error passes on', () => {
    expect(() => parseLocalCommand('{"command":')).toThrow(SyntaxError)
  })

  it('JSON: env overlaid with the configuration values, null ones left out', () => {
    expect(parseLocalCommand('{"command":"uvx","args":["srv"],"env":{"K":"v"}}', { TOKEN: 5, OPT: null })).toEqual({
      command: 'uvx',
      args: ['srv'],
      env: { K: 'v', TOKEN: '5' },
    })
    expect(parseLocalCommand('{"command":"uvx","cwd":"/srv"}')).toEqual({ command: 'uvx', args: [], cwd: '/srv' })
  })

  it('a command line with values gets them as env', () => {
    expect(parseLocalCommand('srv --x', { A: 'a', B: { c: [1] }, C: true })).toEqual({ command: 'srv', args: ['--x'], env: { A: 'a', B: '{"c":[1]}', C: 'true' } })
  })

  it('configToEnv and checkStringMap', () => {
    expect(configToEnv({ a: undefined, b: null, c: 'x', d: 0, e: [1, 'y'] })).toEqual({ c: 'x', d: '0', e: '[1,"y"]' })
    expect(checkStringMap({ A: 'b' })).toEqual({ A: 'b' })
    expect(failure(() => checkStringMap('A=b'))).toBe('请求头和环境变量必须是字符串键值对象')
  })
})

describe('readRemoteMcpReply', () => {
  it.each([
    { name: 'a JSON message', text: '{"jsonrpc":"2.0","id":2,"result":{"ok":1}}', result: { ok: 1 } },
    {
      name: 'a batch, the request with the same id skipped',
      text: '[{"jsonrpc":"2.0","id":2,"method":"sampling/createMessage"},{"jsonrpc":"2.0","id":1,"result":"other"},{"jsonrpc":"2.0","id":2,"result":"mine"}]',
      result: 'mine',
    },
    {
      name: 'SSE data lines with a notification first',
      text: 'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\nevent: message\ndata: {"jsonrpc":"2.0","id":2,"result":{"content":[]}}\n\n',
      result: { content: [] },
    },
    { name: 'a null result', text: '{"jsonrpc":"2.0","id":2,"result":null}', result: null },
  ])('$name', ({ text, result }) => {
    expect(readRemoteMcpReply(text, 2)).toEqual(result)
  })

  it.each([
    ['an error with a message', '{"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool"}}', 'Unknown tool'],
    ['an error without a message', '{"jsonrpc":"2.0","id":2,"error":{"code":-1}}', 'MCP 请求失败'],
    ['a reply without result', '{"jsonrpc":"2.0","id":2}', 'MCP 响应缺少 result'],
    ['no reply with that id', '{"jsonrpc":"2.0","id":3,"result":1}', 'MCP 响应缺少结果'],
    ['an empty body', '', 'MCP 响应缺少结果'],
  ])('%s fails', (_name, text, message) => {
    expect(failure(() => readRemoteMcpReply(text, 2))).toBe(message)
  })
})

describe('remote MCP headers', () => {
  it.each([
    { config: { url: 'u', auth_type: 'auth', auth_key: 'k1' }, authorization: 'Bearer k1' },
    { config: { url: 'u', auth_type: 'auth', auth_key: 'BEARER k2' }, authorization: 'BEARER k2' },
    { config: { url: 'u', auth_type: 'none' }, authorization: undefined },
  ])('auth $config.auth_type $config.auth_key', ({ config, authorization }) => {
    expect(remoteMcpHeaders(config, {}).Authorization).toBe(authorization)
  })

  it('a blank key fails; custom headers and the session headers are sent', () => {
    expect(failure(() => remoteMcpHeaders({ url: 'u', auth_type: 'auth', auth_key: ' ' }, {}))).toBe('缺少远程 MCP 访问凭证')
    expect(remoteMcpHeaders({ url: 'u', auth_type: 'headers', custom_headers: { 'X-Key': 'v' } }, { id: 's1' })).toEqual({
      Accept: 'application/json, text/event-stream',
      'Content-Type': 'application/json',
      'X-Key': 'v',
      'Mcp-Session-Id': 's1',
      'Mcp-Protocol-Version': '2025-06-18',
    })
  })
})

describe('a remote call from the page', () => {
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
    server = createServer(async (request, response) => {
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

  it('initialize, initialized, tools/call with the session, then DELETE', async () => {
    seen.length = 0
    const result = await callRemoteDirect({ url, auth_type: 'auth', auth_key: 'secret' }, 'echo', { q: 'hello' })
    expect(result).toEqual({ content: [{ type: 'text', text: 'hello' }] })
    for (let i = 0; i < 50 && seen.length < 4; i += 1) await new Promise((resolve) => setTimeout(resolve, 10))
    expect(seen.map((entry) => [entry.method, entry.body?.method, entry.session, entry.auth])).toEqual([
      ['POST', 'initialize', undefined, 'Bearer secret'],
      ['POST', 'notifications/initialized', 'session-9', 'Bearer secret'],
      ['POST', 'tools/call', 'session-9', 'Bearer secret'],
      ['DELETE', undefined, 'session-9', 'Bearer secret'],
    ])
  })

  it('a failing status gives the first 300 characters of the body', async () => {
    await expect(callRemoteDirect({ url }, 'broken', {})).rejects.toThrow(`远程 MCP 返回 HTTP 500: ${'x'.repeat(300)}`)
  })

  it('an unsupported protocol version, a bad address and another scheme fail', async () => {
    protocol = '2023-01-01'
    await expect(callRemoteDirect({ url }, 'echo', { q: '' })).rejects.toThrow('MCP 协议版本不受支持')
    protocol = '2025-06-18'
    await expect(callRemoteDirect({ url: 'not a url' }, 'echo', {})).rejects.toThrow('远程 MCP 地址无效')
    await expect(callRemoteDirect({ url: 'ftp://127.0.0.1/mcp' }, 'echo', {})).rejects.toThrow('远程 MCP 地址必须使用 HTTP 或 HTTPS')
  })
})

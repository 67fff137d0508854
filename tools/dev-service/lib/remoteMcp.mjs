// A small remote MCP server (streamable HTTP, JSON answers) on its own port, with four doors:
//   /open/mcp     no credentials
//   /key/mcp      Authorization: Bearer <key>
//   /headers/mcp  X-Api-Key: <headerValue>
//   /nocors/mcp   no credentials and no CORS headers, so a page of another origin cannot read it
// Its tools are "add" {a, b} and "echo" {text}. Every JSON-RPC message is recorded in `calls`.
import { createServer } from 'node:http'
import { randomUUID } from 'node:crypto'
import { allowedOrigin, parseJson, readBody } from './http.mjs'

export const kRemoteKey = 'test-remote-key'
export const kRemoteHeader = 'test-remote-header'
export const kRemoteName = 'Test Remote MCP'
export const kRemoteInstructions = 'A remote MCP server for tests: adds two numbers and echoes text.'
const kVersions = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']

export const kRemoteTools = [
  {
    name: 'add',
    description: 'Adds two numbers',
    inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] },
  },
  {
    name: 'echo',
    description: 'Echoes the text',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
]

function cors(request, door) {
  if (door === 'nocors') return {}
  const origin = request.headers.origin
  if (!allowedOrigin(origin)) return {}
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
    'access-control-allow-headers': request.headers['access-control-request-headers'] ?? 'authorization, content-type, mcp-session-id, mcp-protocol-version, x-api-key',
    'access-control-expose-headers': 'mcp-session-id',
    vary: 'origin',
  }
}

function authorised(request, door) {
  // The scheme name is case-insensitive (RFC 9110).
  if (door === 'key') return /^bearer /i.test(request.headers.authorization ?? '') && request.headers.authorization.slice(7) === kRemoteKey
  if (door === 'headers') return request.headers['x-api-key'] === kRemoteHeader
  return true
}

function callTool(name, args) {
  if (name === 'add') return { content: [{ type: 'text', text: String(Number(args?.a) + Number(args?.b)) }] }
  if (name === 'echo') return { content: [{ type: 'text', text: String(args?.text ?? '') }] }
  return { isError: true, content: [{ type: 'text', text: `unknown tool ${name}` }] }
}

function answer(message) {
  const { id, method, params } = message
  if (method === 'initialize') {
    const asked = params?.protocolVersion
    return {
      jsonrpc: '2.0',
      id,
      result: {
        protocolVersion: kVersions.includes(asked) ? asked : '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: kRemoteName, version: '1.0.0' },
        instructions: kRemoteInstructions,
      },
    }
  }
  if (method === 'tools/list') return { jsonrpc: '2.0', id, result: { tools: kRemoteTools } }
  if (method === 'tools/call') return { jsonrpc: '2.0', id, result: callTool(params?.name, params?.arguments) }
  if (method === 'ping') return { jsonrpc: '2.0', id, result: {} }
  return { jsonrpc: '2.0', id, error: { code: -32601, message: `Method not found: ${method}` } }
}

export async function startRemoteMcp({ host = '127.0.0.1', port = 0 } = {}) {
  const calls = []
  const sessions = new Set()
  const server = createServer(async (request, response) => {
    try {
      const url = new URL(request.url, 'http://127.0.0.1')
      const door = /^\/(open|key|headers|nocors)\/mcp$/.exec(url.pathname)?.[1]
      const headers = door ? cors(request, door) : {}
      if (!door) return response.writeHead(404, { 'content-type': 'text/plain' }).end('not found')
      if (request.method === 'OPTIONS') return response.writeHead(204, headers).end()
      if (request.method === 'DELETE') {
        sessions.delete(request.headers['mcp-session-id'])
        return response.writeHead(200, headers).end()
      }
      if (request.method !== 'POST') return response.writeHead(405, headers).end()
      const body = parseJson(await readBody(request))
      calls.push({ door, body, origin: request.headers.origin ?? null, session: request.headers['mcp-session-id'] ?? null })
      if (!authorised(request, door)) {
        const challenge = door === 'key' ? { 'www-authenticate': 'Bearer' } : { 'www-authenticate': 'X-Api-Key' }
        response.writeHead(401, { ...headers, ...challenge, 'content-type': 'application/json' })
        return response.end(JSON.stringify({ jsonrpc: '2.0', id: body?.id ?? null, error: { code: -32001, message: 'Unauthorized' } }))
      }
      const messages = Array.isArray(body) ? body : [body]
      const replies = messages.filter((message) => message && message.id !== undefined && message.method).map(answer)
      const extra = {}
      if (messages.some((message) => message?.method === 'initialize')) {
        const session = randomUUID()
        sessions.add(session)
        extra['mcp-session-id'] = session
      }
      if (replies.length === 0) return response.writeHead(202, { ...headers, ...extra }).end()
      const text = JSON.stringify(Array.isArray(body) ? replies : replies[0])
      response.writeHead(200, { ...headers, ...extra, 'content-type': 'application/json' }).end(text)
    } catch (error) {
      response.writeHead(error?.status ?? 500, { 'content-type': 'text/plain' }).end(String(error?.message ?? error))
    }
  })
  await new Promise((done, fail) => {
    server.once('error', fail)
    server.listen(port, host, done)
  })
  const base = `http://${host}:${server.address().port}`
  return {
    calls,
    base,
    urls: { open: `${base}/open/mcp`, key: `${base}/key/mcp`, headers: `${base}/headers/mcp`, nocors: `${base}/nocors/mcp` },
    close: () =>
      new Promise((done) => {
        server.closeAllConnections?.()
        server.close(() => done())
      }),
  }
}

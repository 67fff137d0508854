// "/mcp-test": a small remote MCP server (streamable HTTP) for the page's remote tool calls.
// It answers initialize with a session id, accepts notifications/initialized, lists one tool
// "echo" and answers tools/call as an event stream; DELETE ends the session. Every message is
// kept in `messages` (with the session id it came with).
import { randomUUID } from 'node:crypto'

const kTools = [
  {
    name: 'echo',
    description: 'Answers the text it was given.',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
]

export function createTestMcpArea() {
  const sessions = new Set()
  const messages = []

  function reply(response, message) {
    response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' })
    response.end(`event: message\ndata: ${JSON.stringify(message)}\n\n`)
  }

  async function handle(ctx) {
    const { request, response } = ctx
    const session = request.headers['mcp-session-id']
    if (request.method === 'DELETE') {
      sessions.delete(session)
      messages.push({ method: 'DELETE', session: session ?? null })
      return response.writeHead(204).end()
    }
    if (request.method !== 'POST') return response.writeHead(405).end()
    let message
    try {
      message = JSON.parse(String(await ctx.body()))
    } catch {
      return response.writeHead(400).end('invalid JSON')
    }
    messages.push({ ...message, session: session ?? null })
    if (message.method === 'initialize') {
      const id = randomUUID()
      sessions.add(id)
      response.setHeader('mcp-session-id', id)
      return reply(response, { jsonrpc: '2.0', id: message.id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'dev-service test MCP', version: '1' } } })
    }
    if (!sessions.has(session)) return response.writeHead(404).end('unknown session')
    if (message.method === 'notifications/initialized') return response.writeHead(202).end()
    if (message.method === 'tools/list') return reply(response, { jsonrpc: '2.0', id: message.id, result: { tools: kTools } })
    if (message.method === 'tools/call' && message.params?.name === 'echo') {
      const text = String(message.params.arguments?.text ?? '')
      return reply(response, { jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: `echo: ${text}` }] } })
    }
    return reply(response, { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: `unknown method ${message.method}` } })
  }

  return {
    name: 'testMcp',
    prefix: '/mcp-test',
    messages,
    handle,
    reset() {
      sessions.clear()
      messages.length = 0
    },
  }
}

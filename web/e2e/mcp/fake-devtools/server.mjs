#!/usr/bin/env node
// A stand-in for the DevTools tool server, started by the host in the agent's folder: it speaks
// MCP over its standard streams; list_pages answers an error while the folder holds a file
// named "chrome-down" (Chrome not reachable), else one page.
import { existsSync } from 'node:fs'
import { createInterface } from 'node:readline'

const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n')
const schema = { type: 'object', properties: {} }
const tools = [
  { name: 'list_pages', description: 'Lists the open pages', inputSchema: schema },
  { name: 'click', description: 'Clicks an element', inputSchema: { type: 'object', properties: { uid: { type: 'string' } } } },
]

createInterface({ input: process.stdin }).on('line', (line) => {
  const message = JSON.parse(line)
  if (message.id === undefined) return
  if (message.method === 'initialize') {
    send({ id: message.id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'fake-devtools' } } })
  } else if (message.method === 'tools/list') {
    send({ id: message.id, result: { tools } })
  } else if (message.method === 'tools/call') {
    if (existsSync('chrome-down')) {
      send({ id: message.id, result: { isError: true, content: [{ type: 'text', text: 'Could not connect to Chrome' }] } })
    } else {
      send({ id: message.id, result: { content: [{ type: 'text', text: '## Pages\n1: about:blank [selected]' }] } })
    }
  } else {
    send({ id: message.id, error: { code: -32601, message: 'Method not found' } })
  }
})

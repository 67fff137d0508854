// The tool-call flow of the development service: the scenario's notices for the request's
// servers, the token checks of the callbacks, and the test MCP server.  node --test tools/dev-service/test
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { withService } from './support.mjs'

const post = (url, body, headers = {}) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) })

async function signIn(service) {
  const answer = await (await post(service.apiBase + 'user/login/email', { email: 'a@example.test', code: '123456', deviceId: 'LINUX_X', pushRegisterId: null })).json()
  return answer.data.token
}

async function readUntil(reader, text, done) {
  const decoder = new TextDecoder()
  while (!done(text)) {
    const next = await reader.read()
    if (next.done) break
    text += decoder.decode(next.value, { stream: true })
  }
  return text
}

function lastNotice(text) {
  const last = JSON.parse(text.trim().split('\n').at(-1)).d
  return JSON.parse(/<ai-tool-call>\n(.*)\n<\/ai-tool-call>/.exec(last)[1])
}

test('tool-approval: the message picks the tool; a remote call names the request\'s remote server; the stream waits for the report', async () => {
  await withService('tool-approval', async (service) => {
    const token = await signIn(service)
    const cases = [
      ['write it', { type: 'local', id: 'builtin-local-agent', name: 'write_file' }],
      ['bash now', { type: 'local', id: 'builtin-local-agent', name: 'bash_exec' }],
      ['remote echo', { type: 'remote', id: 'r-7', label: 'Echo', name: 'echo' }],
      ['local echo', { type: 'local', id: 'everything', label: 'Everything', name: 'echo' }],
    ]
    for (const [message, expected] of cases) {
      const context = {
        session_id: 's1',
        messages: [{ role: 'user', content: message }],
        extensions: { mcps: [{ id: 'r-7', type: 'remote', label: 'Echo', url: 'http://x' }, { id: 'everything', type: 'local', label: 'Everything' }, { id: 'builtin-local-agent', type: 'local' }] },
      }
      const response = await post(service.apiBase + 'chat/message/send', { data: JSON.stringify(context) }, { authorization: `Bearer ${token}` })
      const reader = response.body.getReader()
      let text = await readUntil(reader, '', (t) => t.includes('</ai-tool-call>'))
      const notice = lastNotice(text)
      assert.equal(notice.status, 'running')
      const mcp = notice.options.mcp
      assert.deepEqual({ type: mcp.type, id: mcp.id, ...(expected.label ? { label: mcp.label } : {}), name: mcp.name }, expected)
      assert.match(mcp.call_id, /^[0-9a-f-]{36}$/)
      const report = { call_id: mcp.call_id, session_id: 's1', callback_token: mcp.callback_token }
      const wrongSession = await (await post(service.apiBase + 'mcp/calling/ping', { ...report, session_id: 's2' })).json()
      assert.deepEqual([wrongSession.code, wrongSession.msg], [0, '回调凭证无效'])
      assert.equal((await (await post(service.apiBase + 'mcp/calling/ping', report)).json()).data.state, 'running')
      assert.equal((await (await post(service.apiBase + 'mcp/calling/result', { ...report, result: { content: [{ type: 'text', text: 'ok' }] } })).json()).code, 1)
      text = await readUntil(reader, text, () => false)
      assert.ok(text.includes('Tool report: {\\"content\\":[{\\"type\\":\\"text\\",\\"text\\":\\"ok\\"}]}'))
      assert.equal((await (await post(service.apiBase + 'mcp/calling/ping', report)).json()).data.state, 'finished')
    }
  })
})

test('tool-approval: a reported call\'s notice turns "completed", an error report (a refused approval) "failed"', async () => {
  await withService('tool-approval', async (service) => {
    const token = await signIn(service)
    for (const [outcome, status] of [[{ result: { content: [] } }, 'completed'], [{ error: { code: 'MCP_EXECUTION_FAILED', message: '本地工具调用未获授权或已超时，未执行。' } }, 'failed']]) {
      const context = { session_id: 's1', messages: [{ role: 'user', content: 'write it' }], extensions: { mcps: [{ id: 'builtin-local-agent', type: 'local' }] } }
      const response = await post(service.apiBase + 'chat/message/send', { data: JSON.stringify(context) }, { authorization: `Bearer ${token}` })
      const reader = response.body.getReader()
      let text = await readUntil(reader, '', (t) => t.includes('</ai-tool-call>'))
      const mcp = lastNotice(text).options.mcp
      await post(service.apiBase + 'mcp/calling/result', { call_id: mcp.call_id, session_id: 's1', callback_token: mcp.callback_token, ...outcome })
      text = await readUntil(reader, text, () => false)
      const settled = lastNotice(text)
      assert.equal(settled.status, status)
      assert.deepEqual(settled.options.mcp, mcp)
      assert.ok(JSON.parse(text.trim().split('\n').at(-1)).d.endsWith('Finished.'))
    }
  })
})

test('test MCP server: initialize issues a session, tools/call answers as an event stream, DELETE ends the session', async () => {
  await withService('default', async (service) => {
    const url = new URL('/mcp-test', service.url).href
    const headers = { accept: 'application/json, text/event-stream' }
    const init = await post(url, { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } }, headers)
    const session = init.headers.get('mcp-session-id')
    assert.ok(session)
    assert.match(await init.text(), /"protocolVersion":"2025-06-18"/)
    const withSession = { ...headers, 'mcp-session-id': session }
    assert.equal((await post(url, { jsonrpc: '2.0', method: 'notifications/initialized' }, withSession)).status, 202)
    const called = await (await post(url, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'echo', arguments: { text: 'hi' } } }, withSession)).text()
    assert.deepEqual(JSON.parse(/^data: (.*)$/m.exec(called)[1]).result, { content: [{ type: 'text', text: 'echo: hi' }] })
    assert.equal((await post(url, { jsonrpc: '2.0', id: 3, method: 'tools/list' }, headers)).status, 404)
    assert.equal((await fetch(url, { method: 'DELETE', headers: withSession })).status, 204)
    assert.equal((await post(url, { jsonrpc: '2.0', id: 4, method: 'tools/list' }, withSession)).status, 404)
    const cors = await fetch(url, { method: 'POST', headers: { ...headers, origin: 'http://localhost:5173', 'content-type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} }) })
    assert.equal(cors.headers.get('access-control-expose-headers'), 'mcp-session-id')
  })
})

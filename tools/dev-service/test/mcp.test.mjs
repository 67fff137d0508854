// The MCP hub of the development service and its test remote MCP server, over real sockets.
//   node --test tools/dev-service/test
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { withService } from './support.mjs'
import { kRemoteHeader, kRemoteInstructions, kRemoteKey, kRemoteName } from '../lib/remoteMcp.mjs'

const postJson = async (service, path, body, token) =>
  (
    await fetch(service.apiBase + path, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify(body),
    })
  ).json()

const postForm = async (service, path, body, token) =>
  (
    await fetch(service.apiBase + path, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: new URLSearchParams(body).toString(),
    })
  ).json()

const get = async (service, path, query, token) =>
  (await fetch(`${service.apiBase}${path}?${new URLSearchParams(query)}`, { headers: token ? { authorization: `Bearer ${token}` } : {} })).json()

async function signIn(service, email = 'a@example.test') {
  const answer = await postJson(service, 'user/login/email', { email, code: '123456', deviceId: 'D', pushRegisterId: null })
  return answer.data.token
}

test('mcp/info discovers the test remote server with and without credentials', async () => {
  await withService('default', async (service) => {
    const urls = service.remoteMcp.urls
    const cases = [
      ['open, no credentials', urls.open, { auth_type: 'none' }, 1, undefined],
      ['key missing', urls.key, { auth_type: 'none' }, 0, 'auth'],
      ['key wrong', urls.key, { auth_type: 'auth', auth_key: 'nope' }, 0, 'auth'],
      ['key right', urls.key, { auth_type: 'auth', auth_key: kRemoteKey }, 1, undefined],
      ['key with its bearer prefix', urls.key, { auth_type: 'auth', auth_key: `bearer ${kRemoteKey}` }, 1, undefined],
      ['headers missing', urls.headers, { auth_type: 'none' }, 0, 'headers'],
      ['headers right', urls.headers, { auth_type: 'headers', custom_headers: { 'X-Api-Key': kRemoteHeader } }, 1, undefined],
      ['no CORS still answers the service', urls.nocors, { auth_type: 'none' }, 1, undefined],
    ]
    for (const [name, url, options, code, authType] of cases) {
      const answer = await postJson(service, 'mcp/info', { url, options: JSON.stringify(options) })
      assert.equal(answer.code, code, `${name}: ${answer.msg}`)
      if (code === 1) {
        assert.equal(answer.data.name, kRemoteName, name)
        assert.equal(answer.data.desc, kRemoteInstructions, name)
        assert.deepEqual(answer.data.tools.map((tool) => tool.name), ['add', 'echo'], name)
      } else assert.equal(answer.data.auth_type, authType, name)
    }
    const refused = await postJson(service, 'mcp/info', { url: 'http://example.com/mcp', options: '{}' })
    assert.deepEqual([refused.code, refused.msg], [0, '仅支持本机的 MCP 服务地址'])
    assert.ok(service.remoteMcp.calls.some((call) => call.body.method === 'tools/list'))
  })
})

test('the test remote server answers CORS only on its CORS doors', async () => {
  await withService('default', async (service) => {
    const urls = service.remoteMcp.urls
    for (const [url, allowed] of [
      [urls.open, 'http://localhost:5173'],
      [urls.nocors, undefined],
    ]) {
      const preflight = await fetch(url, {
        method: 'OPTIONS',
        headers: { origin: 'http://localhost:5173', 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
      })
      assert.equal(preflight.headers.get('access-control-allow-origin') ?? undefined, allowed, url)
    }
    const call = await fetch(urls.open, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'add', arguments: { a: 2, b: 3 } } }),
    })
    assert.deepEqual((await call.json()).result.content, [{ type: 'text', text: '5' }])
  })
})

test('hub: list, get, own records through mcp/added and mcp/del, plugin verification', async () => {
  await withService('default', async (service) => {
    const system = await get(service, 'mcp/list', { source: 'system', keyword: '', page: 1, size: 30 })
    assert.ok(system.data.list.some((record) => record.label === 'Weather'))
    assert.deepEqual((await get(service, 'mcp/list', { source: 'system', keyword: 'weath' })).data.list.map((record) => record.id), [61])
    assert.equal((await get(service, 'mcp/get', { id: '61' })).data.label, 'Weather')
    assert.equal((await get(service, 'mcp/get', { id: '9999' })).code, 0)

    const record = { type: 'remote', title: 'Mine', desc: 'my own remote server', url: service.remoteMcp.urls.open, tools: '[{"name":"add"}]', config_schema: '', custom_headers: '', config: '' }
    assert.equal((await postForm(service, 'mcp/added', record)).code, 401)
    const token = await signIn(service)
    const added = await postForm(service, 'mcp/added', record, token)
    assert.equal(added.code, 1)
    assert.deepEqual(added.data.tools, [{ name: 'add' }])
    assert.equal(added.data.config_schema, null)
    const updated = await postForm(service, 'mcp/added', { ...record, id: String(added.data.id), desc: 'changed description' }, token)
    assert.deepEqual([updated.data.id, updated.data.desc], [added.data.id, 'changed description'])
    const stranger = await signIn(service, 'b@example.test')
    assert.equal((await postForm(service, 'mcp/added', { ...record, id: String(added.data.id) }, stranger)).code, 0)
    assert.deepEqual((await get(service, 'mcp/list', { source: 'self' }, token)).data.list.map((entry) => entry.id), [added.data.id])
    assert.equal((await postForm(service, 'mcp/del', { id: String(added.data.id) }, stranger)).code, 0)
    assert.equal((await postForm(service, 'mcp/del', { id: String(added.data.id) }, token)).code, 1)
    assert.deepEqual((await get(service, 'mcp/list', { source: 'self' }, token)).data.list, [])

    assert.equal((await postJson(service, 'mcp/config/verify', { id: '61', config: { api_key: 'bad' } })).msg, '插件配置校验失败')
    assert.equal((await postJson(service, 'mcp/config/verify', { id: '61', config: { api_key: 'good-key' } })).code, 1)
  })
})

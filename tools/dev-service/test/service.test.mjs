// The development service over real sockets: envelopes, sign-in, the streamed chat, tool
// callbacks, uploads and the relay's dialects.  node --test tools/dev-service/test
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { withService } from './support.mjs'
import { kCallbackError } from '../areas/uploads.mjs'

const post = (service, path, body, token) =>
  fetch(service.apiBase + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  })

async function signIn(service) {
  const answer = await (await post(service, 'user/login/email', { email: 'a@example.test', code: '123456', deviceId: 'LINUX_X', pushRegisterId: null })).json()
  assert.equal(answer.code, 1)
  return answer.data.token
}

test('sign-in: e-mail login needs the code and the device fields; requests without a token get the not-logged-in code', async () => {
  await withService('default', async (service) => {
    const cases = [
      [{ email: 'a@example.test', code: '000000', deviceId: 'D', pushRegisterId: null }, 0, '验证码错误'],
      [{ email: 'a@example.test', code: '123456', pushRegisterId: null }, 0, '缺少设备标识'],
      [{ email: 'a@example.test', code: '123456', deviceId: 'D' }, 0, '缺少推送标识'],
      [{ email: 'a@example.test', code: '123456', deviceId: 'D', pushRegisterId: null }, 1, 'success'],
    ]
    for (const [body, code, msg] of cases) {
      const answer = await (await post(service, 'user/login/email', body)).json()
      assert.deepEqual([answer.code, answer.msg], [code, msg], JSON.stringify(body))
    }
    const anonymous = await (await post(service, 'chat/message/send', { data: '{}' })).json()
    assert.deepEqual([anonymous.code, anonymous.msg], [401, '请先登录'])
    const log = service.requestsTo('user/login/email')
    assert.equal(log.length, 4)
    assert.equal(log[3].body.deviceId, 'D')
  })
})

test('sign-in: one address keeps one account id over sign-ins; another address has another', async () => {
  await withService('default', async (service) => {
    const login = async (email) =>
      (await (await post(service, 'user/login/email', { email, code: '123456', deviceId: 'D', pushRegisterId: null })).json()).data
    const [first, again, other] = [await login('a@example.test'), await login('A@Example.test'), await login('b@example.test')]
    assert.notEqual(first.token, again.token)
    assert.equal(first.user.id, again.user.id)
    assert.notEqual(first.user.id, other.user.id)
    assert.match(first.user.id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/)
  })
})

test('sign-in in the browser: 8001 until the authorize page was visited, then the login by state', async () => {
  await withService('slow-signin', async (service) => {
    const poll = async () => (await (await post(service, 'user/oauth/profile', { state: 's1' })).json()).code
    assert.equal(await poll(), 8001)
    await fetch(`${service.apiBase}oauth/google/authorize?state=s1`)
    assert.deepEqual([await poll(), await poll(), await poll()], [8001, 8001, 1])
    const login = await (await post(service, 'user/login/google', { state: 's1', deviceId: 'D', pushRegisterId: null })).json()
    assert.equal(login.code, 1)
    const again = await (await post(service, 'user/login/google', { state: 's1', deviceId: 'D', pushRegisterId: null })).json()
    assert.equal(again.code, 0)
  })
})

test('chat: the reply streams as lines whose d grows, and the context is recorded', async () => {
  await withService('blocks', async (service) => {
    const token = await signIn(service)
    const context = { session_id: 's', messages: [{ role: 'user', content: 'hi' }] }
    const response = await post(service, 'chat/message/send', { data: JSON.stringify(context), options: { version: 800 } }, token)
    const text = await response.text()
    const lines = text.split('\n').filter((line) => line.startsWith('data: {"'))
    const ds = lines.map((line) => JSON.parse(line.slice(6)).d)
    assert.ok(ds.length > 5)
    for (let i = 1; i < ds.length; i += 1) assert.ok(ds[i].startsWith(ds[i - 1]))
    assert.ok(ds.at(-1).endsWith('The end.'))
    assert.ok(text.includes('data: {not json'))
    assert.ok(text.includes(': keep-alive'))
    assert.deepEqual(service.areas.chat.contexts[0].context, context)
    assert.deepEqual(service.areas.chat.contexts[0].options, { version: 800 })
  })
})

test('chat: a tool notice holds the stream until its result is posted with the right token', async () => {
  await withService('tool-call', async (service) => {
    const token = await signIn(service)
    const response = await post(service, 'chat/message/send', { data: JSON.stringify({ session_id: 's9', messages: [] }) }, token)
    const reader = response.body.getReader()
    const decoder = new TextDecoder()
    let text = ''
    while (!text.includes('<\\/ai-tool-call>') && !text.includes('</ai-tool-call>')) text += decoder.decode((await reader.read()).value, { stream: true })
    const last = JSON.parse(text.trim().split('\n').at(-1)).d
    const notice = JSON.parse(/<ai-tool-call>\n(.*)\n<\/ai-tool-call>/.exec(last)[1]).options.mcp
    const ping = { call_id: notice.call_id, session_id: 's9', callback_token: notice.callback_token }
    assert.deepEqual((await (await post(service, 'mcp/calling/ping', ping)).json()).data, { state: 'running' })
    const forged = await (await post(service, 'mcp/calling/result', { ...ping, callback_token: 'x', result: 1 })).json()
    assert.deepEqual([forged.code, forged.msg], [0, '回调凭证无效'])
    assert.equal((await (await post(service, 'mcp/calling/result', { ...ping, result: { time: 'noon' } })).json()).code, 1)
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      text += decoder.decode(value, { stream: true })
    }
    assert.ok(text.includes('The tool answered: {\\"time\\":\\"noon\\"}'))
  })
})

test('uploads: the scenario fails the first two with the callback error, then answers a served url', async () => {
  await withService('upload-failures', async (service) => {
    const token = await signIn(service)
    const upload = async () => {
      const form = new FormData()
      form.append('file', new Blob(['hello']), encodeURIComponent('名字 1.txt'))
      return (await fetch(`${service.apiBase}file/upload`, { method: 'POST', body: form, headers: { authorization: `Bearer ${token}` } })).json()
    }
    assert.equal((await upload()).msg, kCallbackError)
    assert.equal((await upload()).msg, kCallbackError)
    const done = await upload()
    assert.equal(done.code, 1)
    assert.ok(done.data.url.endsWith(encodeURIComponent('名字 1.txt')))
    assert.equal(await (await fetch(done.data.url)).text(), 'hello')
  })
})

test('relay: the four dialects answer whole and streamed', async () => {
  await withService('default', async (service) => {
    const relay = (path, body) =>
      fetch(`${service.relayBase}/${path}`, { method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer sk-test' }, body: JSON.stringify(body) })
    const messages = [{ role: 'user', content: 'ping' }]
    const whole = [
      ['v1/chat/completions', { messages }, (a) => a.choices[0].message.content],
      ['v1/responses', { input: 'ping' }, (a) => a.output[0].content[0].text],
      ['v1/messages', { messages }, (a) => a.content[0].text],
      ['v1beta/models/m:generateContent', { contents: [{ role: 'user', parts: [{ text: 'ping' }] }] }, (a) => a.candidates[0].content.parts[0].text],
    ]
    for (const [path, body, read] of whole) {
      assert.equal(read(await (await relay(path, body)).json()), 'Hello from the relay upstream. ping', path)
      if (path.includes('generateContent')) continue
      const streamed = await (await relay(path, { ...body, stream: true })).text()
      assert.ok(streamed.startsWith('event: ') || streamed.startsWith('data: '), path)
    }
    const streamedGemini = await (await relay('v1beta/models/m:streamGenerateContent', whole[3][1])).text()
    assert.ok(streamedGemini.split('\n\n').length > 3)
    assert.equal(service.requests.filter((r) => r.area === 'relay').length, 8)
  })
})

test('CORS: the app origin and local origins are allowed, others are not', async () => {
  await withService('default', async (service) => {
    const cases = [
      ['qvxapp://localhost', 'qvxapp://localhost'],
      ['http://localhost:5173', 'http://localhost:5173'],
      ['http://127.0.0.1:1', 'http://127.0.0.1:1'],
      ['https://evil.example', null],
      ['http://localhost.example', null],
    ]
    for (const [origin, allowed] of cases) {
      const answer = await fetch(`${service.apiBase}model/list`, { method: 'OPTIONS', headers: { origin } })
      assert.equal(answer.headers.get('access-control-allow-origin'), allowed, origin)
    }
  })
})

test('relay: a request without an API key, or with one the scenario does not list, gets 401 in its dialect', async () => {
  await withService({ relay: { keys: ['sk-good'] } }, async (service) => {
    const relay = (path, headers) =>
      fetch(`${service.relayBase}/${path}`, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify({ input: 'ping', messages: [{ role: 'user', content: 'ping' }] }) })
    const cases = [
      ['v1/responses', {}, 401, (a) => a.error.code === 'invalid_api_key'],
      ['v1/chat/completions', { authorization: 'Bearer ' }, 401, (a) => a.error.type === 'invalid_request_error'],
      ['v1/messages', { 'x-api-key': 'sk-wrong' }, 401, (a) => a.type === 'error' && a.error.type === 'authentication_error'],
      ['v1beta/models/m:generateContent', {}, 401, (a) => a.error.status === 'UNAUTHENTICATED'],
      ['v1/messages', { 'x-api-key': 'sk-good' }, 200, (a) => a.content[0].text.endsWith('ping')],
      ['v1beta/models/m:generateContent?key=sk-good', {}, 200, (a) => a.candidates.length === 1],
      ['v1/responses', { authorization: 'Bearer sk-good' }, 200, (a) => a.status === 'completed'],
    ]
    for (const [path, headers, status, check] of cases) {
      const answer = await relay(path, headers)
      assert.equal(answer.status, status, `${path} ${JSON.stringify(headers)}`)
      assert.ok(check(await answer.json()), path)
    }
    const log = service.requests.filter((entry) => entry.area === 'relay')
    assert.deepEqual(log.map((entry) => entry.keyPresent), [false, false, true, false, true, true, true])
    assert.ok(log.every((entry) => !JSON.stringify(entry).includes('sk-good')), 'keys never reach the request log')
  })
})

test("models: the API console's catalogue, readable from the app origin and local pages", async () => {
  await withService('default', async (service) => {
    for (const origin of ['qvxapp://localhost', 'http://localhost:4173']) {
      const answer = await fetch(`${service.apiBase}model/api/list`, { headers: { origin } })
      assert.equal(answer.headers.get('access-control-allow-origin'), origin)
      const body = await answer.json()
      assert.equal(body.code, 1)
      assert.deepEqual(body.data.list.map((model) => model.model), ['gpt-5.1', 'claude-sonnet-4-5', 'gemini-2.5-pro', 'deepseek-chat'])
    }
    await service.useScenario({ apiModels: [{ model: 'only-one' }] })
    assert.deepEqual((await (await fetch(`${service.apiBase}model/api/list`)).json()).data, { list: [{ model: 'only-one' }] })
  })
})

test('account: usage, wallet and keys need a user; a key is shown whole only when created', async () => {
  await withService('default', async (service) => {
    const get = async (path, token) =>
      (await fetch(service.apiBase + path, { headers: token ? { authorization: `Bearer ${token}` } : {} })).json()
    for (const path of ['api/usage/stat', 'api/usage/list', 'wallet/info', 'wallet/order/list', 'api/key/list']) {
      assert.equal((await get(path)).code, 401, path)
    }
    const token = await signIn(service)
    const stat = (await get('api/usage/stat', token)).data
    assert.deepEqual([stat.requests, stat.input_tokens, stat.output_tokens, stat.cost], [3, 2020, 940, '0.017200'])
    assert.deepEqual((await get('api/usage/list?page=2&size=2', token)).data.list.map((r) => r.id), ['u1'])
    assert.deepEqual((await get('wallet/info', token)).data, { balance: '12.5000', gift_balance: '1.0000', currency: 'USD' })

    const refused = await (await post(service, 'wallet/order/add', { amount: -5 }, token)).json()
    assert.deepEqual([refused.code, refused.msg], [0, '充值金额无效'])
    const order = (await (await post(service, 'wallet/order/add', { amount: 10 }, token)).json()).data
    assert.equal(order.status, 'pending')
    await fetch(order.pay_url)
    assert.equal((await get('wallet/order/list', token)).data.list[0].status, 'paid')
    assert.equal((await get('wallet/info', token)).data.balance, '22.5000')

    const created = (await (await post(service, 'api/key/save', { name: 'laptop' }, token)).json()).data
    assert.match(created.key, /^sk-qvx-[0-9a-f]{40}$/)
    const listed = (await get('api/key/list', token)).data.list
    assert.equal(listed.length, 1)
    assert.notEqual(listed[0].key, created.key)
    assert.ok(!JSON.stringify(listed).includes(created.key.slice(7, -4)))
    assert.equal((await (await post(service, 'api/key/save', { id: created.id, name: 'desk' }, token)).json()).data.name, 'desk')
    assert.equal((await (await post(service, 'api/key/save', { name: ' ' }, token)).json()).msg, '密钥名称无效')
    assert.equal((await (await post(service, 'api/key/del', { id: created.id }, token)).json()).code, 1)
    assert.equal((await (await post(service, 'api/key/del', { id: created.id }, token)).json()).msg, '密钥不存在')
    assert.deepEqual((await get('api/key/list', token)).data.list, [])
  })
})

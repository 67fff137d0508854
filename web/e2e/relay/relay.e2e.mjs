// The bridge's model relay of the real executable in front of the development service's
// upstream (QVX_API_UPSTREAM_URL=<service>/relay): the four dialects, whole and streamed.
//   node e2e/relay/relay.e2e.mjs
// Skips like the other runs against the executable (no executable, Xvfb, D-Bus, Chromium, or
// port 17860 taken).
import assert from 'node:assert/strict'
import { kBridgePort, prepareHost, Run } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'

const relay = `http://127.0.0.1:${kBridgePort}/api`

function events(text) {
  return text
    .split('\n')
    .filter((line) => line.startsWith('data: ') && line !== 'data: [DONE]')
    .map((line) => JSON.parse(line.slice(6)))
}

// Per dialect: path, request, the text of a whole answer, the text of a streamed one.
const dialects = [
  [
    'chat completions',
    'v1/chat/completions',
    { model: 'm', messages: [{ role: 'user', content: 'ping' }] },
    (a) => a.choices[0].message.content,
    (s) => events(s).map((e) => e.choices[0].delta.content ?? '').join(''),
  ],
  [
    'responses',
    'v1/responses',
    { model: 'm', input: 'ping' },
    (a) => a.output[0].content[0].text,
    (s) => events(s).filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta).join(''),
  ],
  [
    'messages',
    'v1/messages',
    { model: 'm', max_tokens: 16, messages: [{ role: 'user', content: 'ping' }] },
    (a) => a.content[0].text,
    (s) => events(s).filter((e) => e.type === 'content_block_delta').map((e) => e.delta.text).join(''),
  ],
  [
    'generateContent',
    'v1beta/models/m:generateContent',
    { contents: [{ role: 'user', parts: [{ text: 'ping' }] }] },
    (a) => a.candidates[0].content.parts[0].text,
    undefined,
  ],
  [
    'streamGenerateContent',
    'v1beta/models/m:streamGenerateContent?alt=sse',
    { contents: [{ role: 'user', parts: [{ text: 'ping' }] }] },
    undefined,
    (s) => events(s).map((e) => e.candidates[0].content.parts[0].text).join(''),
  ],
]

await new Run('relay end-to-end run').main(async (run) => {
  const { host } = await prepareHost(run)
  const service = await startDevService()
  run.defer(() => service.close())
  host.env.QVX_API_UPSTREAM_URL = service.relayBase
  await host.start()
  const expected = 'Hello from the relay upstream. ping'

  for (const [name, path, body, whole, streamed] of dialects) {
    await run.step(`${name}: relayed through the bridge`, async () => {
      const headers = { 'content-type': 'application/json', authorization: 'Bearer local-key' }
      if (whole) {
        const answer = await fetch(`${relay}/${path}`, { method: 'POST', headers, body: JSON.stringify(body) })
        assert.equal(answer.status, 200)
        assert.equal(whole(await answer.json()), expected)
      }
      if (streamed) {
        const stream = path.includes('GenerateContent') ? body : { ...body, stream: true }
        const answer = await fetch(`${relay}/${path}`, { method: 'POST', headers, body: JSON.stringify(stream) })
        assert.equal(answer.status, 200)
        assert.match(answer.headers.get('content-type') ?? '', /text\/event-stream/)
        assert.equal(streamed(await answer.text()), expected)
      }
      const seen = service.requests.filter((entry) => entry.area === 'relay' && entry.route === path.split('?')[0])
      assert.ok(seen.length >= 1, `the upstream saw ${path}`)
    })
  }
})

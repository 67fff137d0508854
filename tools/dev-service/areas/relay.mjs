// The upstream of the bridge's model relay (QVX_API_UPSTREAM_URL=<service>/relay), in the four
// dialects the relay forwards: chat completions and responses (OpenAI), messages (Anthropic) and
// generateContent / streamGenerateContent (Gemini). Streamed when the request asks for it.
// Every request needs an API key ("Authorization: Bearer", "x-api-key", "x-goog-api-key" or
// Gemini's "key" query); without one, or with one the scenario does not list in `relay.keys`,
// the answer is 401 with the dialect's error body.
import { readBody, sendJson, sleep } from '../lib/http.mjs'

export const kRelayReply = 'Hello from the relay upstream.'

function pieces(text, size = 6) {
  const out = []
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size))
  return out
}

function lastUserText(messages) {
  const last = [...(messages ?? [])].reverse().find((message) => message?.role === 'user')
  const content = last?.content
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((part) => part?.text ?? '').join('')
  return ''
}

async function sse(response, events, delay) {
  response.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-store' })
  for (const [event, data] of events) {
    if (response.destroyed) return
    response.write(`${event ? `event: ${event}\n` : ''}data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`)
    if (delay > 0) await sleep(delay)
  }
  response.end()
}

/** The API key a request carries, or "" when it carries none. */
export function requestKey(request, url) {
  const bearer = /^Bearer\s+(.*)$/i.exec(request.headers.authorization ?? '')?.[1]?.trim()
  for (const key of [bearer, request.headers['x-api-key'], request.headers['x-goog-api-key'], url.searchParams.get('key')]) {
    if (typeof key === 'string' && key.trim() !== '') return key.trim()
  }
  return ''
}

/** The 401 body of each dialect. */
export function unauthorised(route, message) {
  if (route === 'v1/messages') return { type: 'error', error: { type: 'authentication_error', message } }
  if (route.startsWith('v1beta/')) return { error: { code: 401, message, status: 'UNAUTHENTICATED' } }
  return { error: { message, type: 'invalid_request_error', code: 'invalid_api_key' } }
}

export function createRelayArea(service) {
  const settings = () => service.scenario.relay ?? {}
  const reply = (prompt) => (settings().reply ? settings().reply(prompt) : `${kRelayReply} ${prompt}`.trim())

  const dialects = {
    openai: (body, response) => {
      const text = reply(lastUserText(body.messages))
      const base = { id: 'chatcmpl-dev', object: 'chat.completion', created: 0, model: body.model ?? 'dev' }
      if (!body.stream) {
        return sendJson(response, { ...base, choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] })
      }
      const events = pieces(text).map((piece) => [undefined, { ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: piece } }] }])
      events.push([undefined, { ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }])
      events.push([undefined, '[DONE]'])
      return sse(response, events, settings().delay ?? 10)
    },
    responses: (body, response) => {
      const prompt = typeof body.input === 'string' ? body.input : lastUserText(body.input)
      const text = reply(prompt)
      const done = { id: 'resp-dev', object: 'response', status: 'completed', output: [{ type: 'message', role: 'assistant', content: [{ type: 'output_text', text }] }] }
      if (!body.stream) return sendJson(response, done)
      const events = [['response.created', { type: 'response.created', response: { ...done, status: 'in_progress', output: [] } }]]
      for (const piece of pieces(text)) events.push(['response.output_text.delta', { type: 'response.output_text.delta', delta: piece }])
      events.push(['response.completed', { type: 'response.completed', response: done }])
      return sse(response, events, settings().delay ?? 10)
    },
    anthropic: (body, response) => {
      const text = reply(lastUserText(body.messages))
      const message = { id: 'msg_dev', type: 'message', role: 'assistant', model: body.model ?? 'dev', stop_reason: 'end_turn' }
      if (!body.stream) return sendJson(response, { ...message, content: [{ type: 'text', text }] })
      const events = [
        ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null } }],
        ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
      ]
      for (const piece of pieces(text)) events.push(['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } }])
      events.push(['content_block_stop', { type: 'content_block_stop', index: 0 }])
      events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' } }])
      events.push(['message_stop', { type: 'message_stop' }])
      return sse(response, events, settings().delay ?? 10)
    },
    gemini: (body, response, stream) => {
      const prompt = (body.contents ?? []).filter((c) => c.role !== 'model').flatMap((c) => c.parts ?? []).map((p) => p.text ?? '').join('')
      const text = reply(prompt)
      const chunk = (piece, finish) => ({ candidates: [{ content: { role: 'model', parts: [{ text: piece }] }, ...(finish ? { finishReason: 'STOP' } : {}) }] })
      if (!stream) return sendJson(response, chunk(text, true))
      const parts = pieces(text)
      return sse(response, parts.map((piece, index) => [undefined, chunk(piece, index === parts.length - 1)]), settings().delay ?? 10)
    },
  }

  return {
    name: 'relay',
    prefix: '/relay/',
    async handle(ctx) {
      const { route, response } = ctx
      const key = requestKey(ctx.request, ctx.url)
      ctx.entry.keyPresent = key !== ''
      const accepted = settings().keys
      if (key === '') return sendJson(response, unauthorised(route, 'An API key is required'), 401)
      if (Array.isArray(accepted) && !accepted.includes(key)) return sendJson(response, unauthorised(route, 'Invalid API key'), 401)
      if (ctx.request.method === 'GET' && (route === 'v1/models' || route === 'v1beta/models')) {
        return sendJson(response, { object: 'list', data: (service.scenario.models ?? []).map((m) => ({ id: m.id, object: 'model' })) })
      }
      if (ctx.request.method !== 'POST') return sendJson(response, { error: { message: 'method not allowed' } }, 405)
      const bytes = await readBody(ctx.request)
      let body
      try {
        body = bytes.length ? JSON.parse(bytes.toString('utf8')) : {}
      } catch {
        return sendJson(response, { error: { message: 'malformed JSON body', type: 'invalid_request_error' } }, 400)
      }
      ctx.entry.body = body
      if (settings().status) return sendJson(response, { error: { message: 'upstream refused', code: settings().status } }, settings().status)
      if (route === 'v1/chat/completions') return dialects.openai(body, response)
      if (route === 'v1/responses') return dialects.responses(body, response)
      if (route === 'v1/messages') return dialects.anthropic(body, response)
      const gemini = /^v1beta\/models\/[^/:]+:(generateContent|streamGenerateContent)$/.exec(route)
      if (gemini) return dialects.gemini(body, response, gemini[1] === 'streamGenerateContent')
      return sendJson(response, { error: { message: `unknown relay path: ${route}` } }, 404)
    },
  }
}

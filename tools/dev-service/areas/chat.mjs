// "chat/message/send": the streamed reply. The body is {data: JSON text of the chat context,
// options}; the answer is a stream of lines, each a JSON object whose member "d" holds the whole
// reply text so far (optionally "data: "-prefixed, with noise lines between). What the reply
// holds comes from the scenario's chat.reply(context, helpers), a list of steps:
//   "text" | {text, chunk, delay}   append text, `chunk` characters per line, `delay` ms apart
//   {raw: "line"}                   write a line as it is (malformed lines, keep-alives)
//   {pause: ms}                     wait
//   {toolCall: {...}}               append an ai-tool-call notice (call id and token made here)
//   {waitToolResult: fn}            hold the stream until the last notice's result is posted,
//                                   mark the notice "completed" (or "failed" for an error
//                                   report), then append fn(report)
//   {fail: status}                  end the answer with an HTTP error before anything is sent
import { randomBytes, randomUUID } from 'node:crypto'
import { failure, sleep } from '../lib/http.mjs'

export const kDefaultChunk = 8
export const kDefaultDelay = 25

export function userText(context) {
  const messages = Array.isArray(context?.messages) ? context.messages : []
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    if (messages[index]?.role === 'user') return String(messages[index].content ?? '')
  }
  return String(context?.prompt ?? '')
}

/**
 * Once a call's report is in, the service rewrites the call's notice in the reply (every line
 * carries the whole text, so the change reaches the page with the next line): "completed" for a
 * result, "failed" for an error report (a refused approval included).
 */
function settleNotice(stream, report) {
  const last = stream.lastNotice
  if (!last || last.notice.status !== 'running') return
  const settled = JSON.stringify({ ...last.notice, status: report.error === undefined ? 'completed' : 'failed' })
  stream.text = stream.text.slice(0, last.at) + settled + stream.text.slice(last.at + last.length)
  stream.lastNotice = undefined
}

export function createChatArea(service) {
  const contexts = []
  const live = new Set()
  const settings = () => service.scenario.chat ?? {}

  async function send(ctx) {
    const body = await ctx.json()
    let context
    try {
      context = typeof body.data === 'string' ? JSON.parse(body.data) : undefined
    } catch {
      context = undefined
    }
    if (!context || typeof context !== 'object') return failure(ctx.response, 0, '请求数据格式错误')
    contexts.push({ context, options: body.options ?? null, user: ctx.user?.email ?? null })
    ctx.entry.context = context

    const chat = settings()
    const steps = (chat.reply ?? (() => [`You said: ${userText(context)}`]))(context, { userText: userText(context) })
    const first = steps[0]
    if (first && typeof first === 'object' && 'fail' in first) {
      ctx.response.writeHead(first.fail, { 'content-type': 'text/plain; charset=utf-8' }).end(first.message ?? 'failure')
      return
    }

    const response = ctx.response
    response.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-store' })
    const stream = { closed: false, text: '', lastCall: undefined, lastNotice: undefined }
    live.add(stream)
    ctx.request.on('close', () => {
      stream.closed = !response.writableFinished
    })
    response.on('close', () => {
      if (!response.writableFinished) stream.closed = true
    })
    const prefix = chat.prefix ?? ''
    const id = randomUUID()
    let lines = 0
    const line = () => {
      if (stream.closed) return
      lines += 1
      if (chat.noise && lines % 3 === 0) response.write(': keep-alive\n\n')
      response.write(`${prefix}${JSON.stringify({ id, d: stream.text, session_id: context.session_id ?? null })}\n`)
      if (chat.noise) response.write('\n')
    }

    for (const step of steps) {
      if (stream.closed) break
      if (typeof step === 'string' || (step && typeof step === 'object' && 'text' in step)) {
        const text = typeof step === 'string' ? step : step.text
        const chunk = step.chunk ?? chat.chunk ?? kDefaultChunk
        const delay = step.delay ?? chat.delay ?? kDefaultDelay
        for (let at = 0; at < text.length && !stream.closed; at += chunk) {
          stream.text += text.slice(at, at + chunk)
          line()
          if (delay > 0) await sleep(delay)
        }
      } else if ('raw' in step) {
        response.write(`${step.raw}\n`)
      } else if ('pause' in step) {
        await sleep(step.pause)
      } else if ('toolCall' in step) {
        const call = {
          call_id: randomUUID(),
          callback_token: randomBytes(12).toString('hex'),
          session_id: context.session_id ?? null,
          type: 'local',
          args: {},
          ...step.toolCall,
        }
        service.areas.toolCallbacks.expect(call)
        stream.lastCall = call
        const notice = { status: step.status ?? 'running', options: { mcp: call } }
        stream.lastNotice = { notice, at: stream.text.length + '\n<ai-tool-call>\n'.length, length: JSON.stringify(notice).length }
        stream.text += `\n<ai-tool-call>\n${JSON.stringify(notice)}\n</ai-tool-call>\n`
        line()
      } else if ('waitToolResult' in step) {
        const report = await service.areas.toolCallbacks.result(stream.lastCall?.call_id, () => stream.closed)
        if (report === undefined) break
        settleNotice(stream, report)
        stream.text += step.waitToolResult(report)
        line()
      }
    }
    live.delete(stream)
    if (!stream.closed) response.end()
  }

  return {
    name: 'chat',
    /** The contexts of every chat request, in arrival order. */
    contexts,
    reset() {
      for (const stream of live) stream.closed = true
    },
    routes: {
      'POST chat/message/send': { auth: true, handler: send },
    },
  }
}

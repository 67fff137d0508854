// "mcp/calling/ping" and "mcp/calling/result": the callbacks of tool calls the chat announced.
// Every call must come with the token its notice carried.
import { envelope, failure } from '../lib/http.mjs'

export function createToolCallbackArea(service) {
  const calls = new Map() // call_id → {call, report, waiters, pings}
  const settings = () => service.scenario.toolCallbacks ?? {}
  let failures = { ping: 0, result: 0 }

  function check(ctx, body) {
    const entry = calls.get(body.call_id)
    if (!entry) return [undefined, '未知的工具调用']
    if (body.callback_token !== entry.call.callback_token || body.session_id !== entry.call.session_id) return [undefined, '回调凭证无效']
    return [entry, undefined]
  }

  return {
    name: 'toolCallbacks',
    calls,
    expect(call) {
      calls.set(call.call_id, { call, report: undefined, waiters: [], pings: 0 })
    },
    /** The report posted for `callId`; undefined when `gone()` turns true first. */
    async result(callId, gone) {
      const entry = calls.get(callId)
      if (!entry) return undefined
      while (entry.report === undefined) {
        if (gone()) return undefined
        await new Promise((done) => {
          entry.waiters.push(done)
          setTimeout(done, 100)
        })
      }
      return entry.report
    },
    reset() {
      calls.clear()
      failures = { ping: settings().failPings ?? 0, result: settings().failResults ?? 0 }
    },
    routes: {
      'POST mcp/calling/ping': async (ctx) => {
        const body = await ctx.json()
        if (failures.ping > 0) {
          failures.ping -= 1
          return failure(ctx.response, 0, '服务暂时不可用')
        }
        const [entry, error] = check(ctx, body)
        if (error) return failure(ctx.response, 0, error)
        entry.pings += 1
        envelope(ctx.response, { state: entry.report !== undefined || settings().finished ? 'finished' : 'running' })
      },
      'POST mcp/calling/result': async (ctx) => {
        const body = await ctx.json()
        if (failures.result > 0) {
          failures.result -= 1
          return failure(ctx.response, 0, '服务暂时不可用')
        }
        const [entry, error] = check(ctx, body)
        if (error) return failure(ctx.response, 0, error)
        entry.report = body
        for (const done of entry.waiters.splice(0)) done()
        envelope(ctx.response, null)
      },
    },
  }
}

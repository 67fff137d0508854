// @vitest-environment jsdom
// The Chrome steps of a local agent turn: the relay's prepare adds the host's browser tools to
// the built-in server only while Chrome control is on, a browser tool asks for approval under
// the scope of the server and "browser", and the approval panel shows the Chrome hint.
import { describe, expect, it, vi } from 'vitest'
import AgentInteraction from '../../src/chat/screen/AgentInteraction.vue'
import { kApprovalHint } from '../../src/extensions/chrome'
import { AgentToolHost } from '../../src/runtime/agentTools'
import { approvalRequests, resolveApproval } from '../../src/runtime/approvals'
import { ToolCallRelay } from '../../src/relay/toolCallRelay'
import { builtinServer } from '../../src/runtime/toolServers'
import { FakeToolRuntime } from '../runtime/fakeToolRuntime'
import { callId, FakeRelayBridge, FakeService, kSession, line, MemorySessions, noticeBlock, until } from '../runtime/relayFixture'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp(() => {
  vi.useRealTimers()
  for (const request of [...approvalRequests]) resolveApproval(request.id, 'deny')
})

const kBrowserTools = [
  { name: 'list_pages', description: 'Lists pages', inputSchema: { type: 'object', properties: {} } },
  { name: 'click', description: 'Clicks', inputSchema: { $schema: 'x', type: 'object', properties: { uid: { type: 'string' } } } },
]

async function relayWith(chrome: boolean) {
  const service = new FakeService()
  const bridge = new FakeRelayBridge()
  bridge.handler = async (method, params) => {
    if (method === 'browser' && params.action === 'tools') return { tools: kBrowserTools }
    if (method === 'browser' && params.action === 'call') return { content: [{ type: 'text', text: 'clicked' }] }
    return { content: [] }
  }
  const runtime = new FakeToolRuntime()
  const sessions = new MemorySessions()
  sessions.records.set(kSession, { ...sessions.records.get(kSession)!, agent_chrome_control: chrome })
  const context: Record<string, any> = { session_id: kSession, agent_mode: 'local', system_message: '', extensions: { mcps: [builtinServer()] } }
  const relay = new ToolCallRelay(context, service.post, new AbortController().signal, {
    session: sessions.records.get(kSession),
    bridge: () => bridge,
    openToolHost: async (sessionId) => new AgentToolHost(runtime, sessionId, { bridge }),
    mobile: false,
  })
  await relay.prepare()
  return { relay, context, bridge, service }
}

describe('Chrome control in a local turn', () => {
  it.each([
    [false, []],
    [true, ['list_pages', 'click']],
  ])('Chrome control %s adds the browser tools %j', async (chrome, names) => {
    const { relay, context, bridge } = await relayWith(chrome)
    const tools = context.extensions.mcps.at(-1).tools.map((tool: { name: string }) => tool.name)
    expect(tools.filter((name: string) => name === 'list_pages' || name === 'click')).toEqual(names)
    expect(bridge.calls.filter((call) => call.method === 'browser').map((call) => call.params.action)).toEqual(chrome ? ['tools'] : [])
    if (chrome) expect(context.extensions.mcps.at(-1).tools.at(-1).inputSchema.$schema).toBeUndefined()
    expect(String(context.system_message)).toContain(chrome ? 'The user enabled Chrome control.' : '<localenv>')
    await relay.close()
  })

  it('a browser tool asks for approval with the Chrome hint', async () => {
    const { relay } = await relayWith(true)
    const root = mountApp(AgentInteraction, { sessionId: kSession, titles: { [kSession]: 'Build the site' } })
    relay.receive(line(noticeBlock({ call_id: callId(), name: 'click', args: { uid: '1_2' } })))
    await until(() => approvalRequests.length === 1)
    expect(approvalRequests[0]).toMatchObject({ name: 'click', feature: 'browser', scope: '["builtin-local-agent","browser"]' })
    await flush(3)
    expect(root.querySelector('.qvx-permission-hint')?.textContent?.trim()).toBe(kApprovalHint)
    await relay.close()
  })
})

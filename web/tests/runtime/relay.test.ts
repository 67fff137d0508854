import { afterEach, describe, expect, it, vi } from 'vitest'
import { approvalRequests, askApproval, needsApproval, resolveApproval } from '../../src/runtime/approvals'
import { kBaseGuidance } from '../../src/runtime/agentGuidance'
import { kToolNotEnabled } from '../../src/runtime/agentTexts'
import { cleanErrorText } from '../../src/runtime/errorReport'
import { kMobileNoCors } from '../../src/extensions/remoteCall'
import { kMissingToken, kNotAuthorized, kWorkspaceNotConnected } from '../../src/runtime/relayTexts'
import { ToolCallRelay, waitingRemoteCalls } from '../../src/relay/toolCallRelay'
import { callId, closeFailure, FakeRelayBridge, FakeService, kSession, line, MemorySessions, noticeBlock, preparedRelay, settled, until } from './relayFixture'
import { useChineseTexts } from '../support/language'

useChineseTexts()
afterEach(() => {
  vi.useRealTimers()
  for (const request of [...approvalRequests]) resolveApproval(request.id, 'deny')
})

const kWorkspace = '/home/user/work'

describe('preparing a local agent turn', () => {
  it('opens the tool host, declares the host shell for bash_exec and appends the system message', async () => {
    const { relay, context, runtime } = await preparedRelay()
    expect(context.agent_mode).toBe('local')
    const builtin = context.extensions.mcps.at(-1)
    const bash = builtin.tools.find((tool: { name: string }) => tool.name === 'bash_exec')
    expect(bash.description).toContain('nohup node server.js')
    expect(bash.inputSchema.properties.code.description).toContain('/bin/bash -c')
    expect(relay.mcps.at(-1)!.tools).toEqual(builtin.tools)
    expect(context.system_message).toHaveLength(2)
    expect(context.system_message[1]).toContain('<localenv>')
    await relay.close()
    expect(runtime.teardown).toHaveBeenCalledOnce()
  })

  it('a cloud turn gets the base guidance and opens nothing', async () => {
    const { relay, context, runtime } = await preparedRelay({ agentMode: 'cloud' })
    expect(context.system_message).toEqual([kBaseGuidance])
    await relay.close()
    expect(runtime.teardown).not.toHaveBeenCalled()
  })
})

describe('finding tool calls in the reply', () => {
  it('a block repeated in every later line runs once', async () => {
    const { relay, service } = await preparedRelay()
    const block = noticeBlock({ call_id: callId(), name: 'curr_time' })
    let text = 'Looking at the clock.'
    relay.receive(line(text))
    text += block
    for (let i = 0; i < 5; i += 1) {
      relay.receive(line(text))
      text += ` more ${i}`
    }
    await until(() => service.results().length === 1)
    await settled()
    expect(service.results()).toHaveLength(1)
    expect(JSON.parse(service.results()[0].result.content[0].text).timezone).toBe('UTC')
    await relay.close()
  })

  it.each([
    { name: 'another chat session', fields: { session_id: 'session-2' } },
    { name: 'status "completed"', fields: { status: 'completed' } },
    { name: 'a 35-character call id', fields: { call_id: callId().slice(1) } },
    { name: 'a call id with a non-hex character', fields: { call_id: callId().replace(/0/g, 'g') } },
  ])('a notice of $name is ignored', async ({ fields }) => {
    const { relay, service } = await preparedRelay()
    relay.receive(line(noticeBlock({ call_id: callId(), ...fields })))
    relay.receive('not json')
    relay.receive(line('<ai-tool-call>\n{broken\n</ai-tool-call>'))
    await settled()
    expect(service.posts).toEqual([])
    expect(await closeFailure(relay)).toBeUndefined()
  })

  it('a notice without callback token ends the relay with its text, nothing posted', async () => {
    const { relay, service } = await preparedRelay()
    relay.receive(line(noticeBlock({ call_id: callId(), callback_token: '  ' })))
    await until(() => relay.executionSignal.aborted)
    expect(service.posts).toEqual([])
    expect(await closeFailure(relay)).toBe(kMissingToken)
  })
})

describe('running a call', () => {
  it('a first ping answering "finished" runs nothing and reports nothing', async () => {
    const { relay, service, runtime } = await preparedRelay()
    service.pingState = () => 'finished'
    relay.receive(line(noticeBlock({ call_id: callId(), name: 'bash_exec', args: { code: ['ls'] } })))
    await until(() => service.pings().length === 1)
    await settled()
    expect(service.results()).toEqual([])
    expect(approvalRequests).toHaveLength(0)
    expect(runtime.spawned()).toBe(false)
    await relay.close()
  })

  it('pings every interval while the call runs and stops pinging once it is reported', async () => {
    const { relay, service, runtime } = await preparedRelay({ pingIntervalMs: 5 })
    let release!: () => void
    runtime.onSpawn = (process) => void new Promise<void>((resolve) => (release = resolve)).then(() => process.end(0))
    relay.receive(line(noticeBlock({ call_id: callId(), id: 'builtin-local-agent', name: 'bash_exec', args: { code: ['sleep 1'] } })))
    await until(() => approvalRequests.length === 1)
    resolveApproval(approvalRequests[0]!.id, 'once')
    await until(() => service.pings().length >= 3)
    release()
    await until(() => service.results().length === 1)
    const pings = service.pings().length
    await new Promise((resolve) => setTimeout(resolve, 30))
    expect(service.pings().length).toBe(pings)
    await relay.close()
  })

  it('two local calls run one after another: the second approval is asked after the first report', async () => {
    const { relay, service, runtime } = await preparedRelay()
    const first = callId()
    const second = callId()
    relay.receive(line(noticeBlock({ call_id: first, name: 'write_file', args: { path: 'a.txt', content: 'A' } }) + noticeBlock({ call_id: second, name: 'write_file', args: { path: 'b.txt', content: 'B' } })))
    await until(() => approvalRequests.length === 1)
    expect(approvalRequests.map((request) => request.id)).toEqual([first])
    expect(service.pings().map((ping) => ping.call_id).sort()).toEqual([first, second].sort())
    resolveApproval(first, 'once')
    await until(() => approvalRequests.length === 1 && approvalRequests[0]!.id === second)
    expect(service.results().map((report) => report.call_id)).toEqual([first])
    resolveApproval(second, 'once')
    await until(() => service.results().length === 2)
    expect(runtime.actions.filter(([action]) => action === 'write_text').map(([, path]) => path)).toEqual(['a.txt', 'b.txt'])
    await relay.close()
  })

  it('remote calls run side by side through the desktop client', async () => {
    const remote = { id: 'r1', type: 'remote', label: 'Search', url: 'https://mcp.example/mcp', auth_type: 'none', tools: [{ name: 'search' }] }
    const { relay, service, bridge } = await preparedRelay({ mcps: [remote] })
    const pending: Array<() => void> = []
    bridge.handler = (method, params) =>
      method === 'mcp_call_tool' ? new Promise((resolve) => pending.push(() => resolve({ content: [{ type: 'text', text: params.call.arguments.q }] }))) : Promise.resolve(true)
    const a = callId()
    const b = callId()
    relay.receive(line(noticeBlock({ call_id: a, type: 'remote', id: 'r1', name: 'search', args: { q: 'one' } }) + noticeBlock({ call_id: b, type: 'remote', id: 'r1', name: 'search', args: { q: 'two' } })))
    await until(() => pending.length === 2)
    expect(bridge.calls.filter((call) => call.method === 'mcp_call_tool').map((call) => [call.params.remote.url, call.timeoutMs])).toEqual([
      ['https://mcp.example/mcp', 310_000],
      ['https://mcp.example/mcp', 310_000],
    ])
    pending[1]!()
    pending[0]!()
    await until(() => service.results().length === 2)
    expect(service.results().map((report) => report.result.content[0].text).sort()).toEqual(['one', 'two'])
    await relay.close()
  })

  it('a local MCP server gets its launch configuration with the configuration values as environment', async () => {
    const server = { id: 'fs', type: 'local', label: 'Files', command: 'npx -y "@scope/server files" --root /tmp', config: { TOKEN: 5, SKIP: null }, tools: [{ name: 'list' }] }
    const { relay, service, bridge } = await preparedRelay({ mcps: [server] })
    const id = callId()
    relay.receive(line(noticeBlock({ call_id: id, id: 'fs', name: 'list', args: { dir: '.' } })))
    await until(() => service.results().length === 1)
    expect(bridge.calls.find((call) => call.method === 'mcp_call_tool')!.params).toEqual({
      callId: id,
      config: { command: 'npx', args: ['-y', '@scope/server files', '--root', '/tmp'], env: { TOKEN: '5' } },
      call: { name: 'list', arguments: { dir: '.' } },
    })
    await relay.close()
  })

  it.each([
    { name: 'an unknown tool', fields: { name: 'format_disk' }, error: kToolNotEnabled },
    { name: 'an unknown server', fields: { id: 'nope' }, error: kToolNotEnabled },
    { name: 'array arguments', fields: { args: [1] }, error: '工具参数错误' },
  ])('$name is reported as an execution error and the relay goes on', async ({ fields, error }) => {
    const { relay, service } = await preparedRelay()
    relay.receive(line(noticeBlock({ call_id: callId(), ...fields })))
    await until(() => service.results().length === 1)
    expect(service.results()[0].error).toEqual({ code: 'MCP_EXECUTION_FAILED', message: error })
    expect(await closeFailure(relay)).toBeUndefined()
  })

  it('an error text reaches the service without escape sequences and with LF line ends', async () => {
    const server = { id: 'fs', type: 'local', label: 'Files', command: 'srv', tools: [{ name: 'list' }] }
    const { relay, service, bridge } = await preparedRelay({ mcps: [server] })
    bridge.handler = async () => {
      throw new Error('\u001b[31mfailed\u001b[0m\r\nline two\u0007')
    }
    relay.receive(line(noticeBlock({ call_id: callId(), id: 'fs', name: 'list' })))
    await until(() => service.results().length === 1)
    expect(service.results()[0].error.message).toBe('failed\nline two')
    await relay.close()
  })

  it('a result post is retried once; a second failure ends the relay', async () => {
    const once = await preparedRelay()
    once.service.failResults = 1
    once.relay.receive(line(noticeBlock({ call_id: callId() })))
    await until(() => once.service.results().length === 2)
    expect(await closeFailure(once.relay)).toBeUndefined()

    const twice = await preparedRelay()
    twice.service.failResults = 2
    twice.relay.receive(line(noticeBlock({ call_id: callId() })))
    await until(() => twice.relay.executionSignal.aborted)
    expect(twice.service.results()).toHaveLength(2)
    expect(await closeFailure(twice.relay)).toBe('service unavailable')
  })

  it('a failed ping ends the relay', async () => {
    const { relay, service } = await preparedRelay()
    service.failPings = 1
    relay.receive(line(noticeBlock({ call_id: callId() })))
    await until(() => relay.executionSignal.aborted)
    expect(service.results()).toEqual([])
    expect(await closeFailure(relay)).toBe('ping refused')
  })

  it('stopping the chat during bash_exec sends mcp_cancel, kills the process and posts nothing', async () => {
    const { relay, service, runtime, bridge, stop } = await preparedRelay()
    runtime.onSpawn = () => undefined
    const id = callId()
    relay.receive(line(noticeBlock({ call_id: id, name: 'bash_exec', args: { code: ['sleep 100'] } })))
    await until(() => approvalRequests.length === 1)
    resolveApproval(id, 'session')
    await until(() => runtime.processes.length === 1)
    stop.abort()
    expect(await closeFailure(relay)).toBeUndefined()
    expect(runtime.processes[0]!.killed).toBeGreaterThan(0)
    expect(bridge.calls.filter((call) => call.method === 'mcp_cancel').map((call) => call.params)).toEqual([{ callId: id }])
    expect(service.results()).toEqual([])
  })

  it('losing the bridge during a local turn ends it with "本地工作区尚未连接"', async () => {
    const { relay, bridge } = await preparedRelay()
    bridge.drop()
    expect(relay.executionSignal.aborted).toBe(true)
    expect(await closeFailure(relay)).toBe(kWorkspaceNotConnected)
  })

  it('an aborted request signal aborts the relay at construction', () => {
    const stop = new AbortController()
    stop.abort()
    const relay = new ToolCallRelay({ session_id: kSession }, new FakeService().post, stop.signal)
    expect(relay.executionSignal.aborted).toBe(true)
  })
})

describe('remote calls without the desktop client', () => {
  const remote = { id: 'r1', type: 'remote', label: 'Search', url: 'https://mcp.example/mcp', auth_type: 'none', tools: [{ name: 'search' }] }
  const reply = (id: number, result: unknown) =>
    new Response(JSON.stringify({ jsonrpc: '2.0', id, result }), { status: 200, headers: { 'content-type': 'application/json', 'mcp-session-id': 'srv-1' } })

  function remoteRelay(fetch: typeof globalThis.fetch, mobile: boolean) {
    const service = new FakeService()
    const bridge = new FakeRelayBridge()
    bridge.connected = false
    const context = { session_id: kSession, extensions: { mcps: [remote] } }
    const relay = new ToolCallRelay(context, service.post, undefined, { bridge: () => bridge, fetch, mobile, clientRetryMs: 2 })
    return { relay, service, bridge }
  }

  it('the page calls the server itself', async () => {
    const methods: string[] = []
    const fetch = vi.fn(async (_url: string, init: RequestInit) => {
      if (init.method === 'DELETE') return new Response(null, { status: 204 })
      const message = JSON.parse(String(init.body))
      methods.push(message.method)
      if (message.method === 'initialize') return reply(1, { protocolVersion: '2025-03-26' })
      if (message.method === 'tools/call') return reply(2, { content: [{ type: 'text', text: message.params.arguments.q }] })
      return new Response(null, { status: 202 })
    })
    const { relay, service, bridge } = remoteRelay(fetch as unknown as typeof globalThis.fetch, false)
    await relay.prepare()
    relay.receive(line(noticeBlock({ call_id: callId(), type: 'remote', id: 'r1', name: 'search', args: { q: 'direct' } })))
    await until(() => service.results().length === 1)
    expect(service.results()[0].result).toEqual({ content: [{ type: 'text', text: 'direct' }] })
    expect(methods).toEqual(['initialize', 'notifications/initialized', 'tools/call'])
    expect(bridge.calls).toEqual([])
    await relay.close()
  })

  it('a server the page cannot reach: on a phone the CORS text, elsewhere the call waits for the client and goes through it', async () => {
    const refused = vi.fn(async () => {
      throw new TypeError('Failed to fetch')
    }) as unknown as typeof globalThis.fetch
    const phone = remoteRelay(refused, true)
    phone.relay.receive(line(noticeBlock({ call_id: callId(), type: 'remote', id: 'r1', name: 'search', args: { q: 'x' } })))
    await until(() => phone.service.results().length === 1)
    expect(phone.service.results()[0].error.message).toBe(kMobileNoCors)
    await phone.relay.close()

    const desktop = remoteRelay(refused, false)
    const id = callId()
    desktop.relay.receive(line(noticeBlock({ call_id: id, type: 'remote', id: 'r1', name: 'search', args: { q: 'x' } })))
    await until(() => waitingRemoteCalls.length === 1)
    expect(waitingRemoteCalls[0]).toEqual({ callId: id, sessionId: kSession })
    desktop.bridge.connected = true
    await until(() => desktop.service.results().length === 1, 400)
    expect(waitingRemoteCalls).toHaveLength(0)
    expect(desktop.bridge.calls.map((call) => [call.method, call.params.remote.url])).toEqual([['mcp_call_tool', 'https://mcp.example/mcp']])
    await desktop.relay.close()
  })
})

describe('approvals', () => {
  const request = (fields: Partial<Parameters<typeof askApproval>[0]> = {}) => ({
    id: callId(),
    sessionId: kSession,
    name: 'bash_exec',
    scope: '["builtin-local-agent","bash_exec"]',
    label: '本地工作区',
    args: { code: ['ls'] },
    workspace: kWorkspace,
    ...fields,
  })

  it('"session" allows the scope for later calls of the same working directory; a new directory asks again', async () => {
    const { relay, service, sessions } = await preparedRelay()
    const first = callId()
    relay.receive(line(noticeBlock({ call_id: first, name: 'bash_exec', args: { code: ['true'] } })))
    await until(() => approvalRequests.length === 1)
    resolveApproval(first, 'session')
    await until(() => service.results().length === 1)
    expect(sessions.permissions()).toEqual({ workspace: kWorkspace, allowed_tools: ['["builtin-local-agent","bash_exec"]'], calls: { [first]: 'session' } })
    relay.receive(line(noticeBlock({ call_id: first, name: 'bash_exec' }) + noticeBlock({ call_id: callId(), name: 'bash_exec', args: { code: ['true'] } })))
    await until(() => service.results().length === 2)
    expect(approvalRequests).toHaveLength(0)
    await relay.close()

    const elsewhere = askApproval(request({ workspace: '/home/user/other' }))
    await until(() => approvalRequests.length === 1)
    resolveApproval(approvalRequests[0]!.id, 'once')
    expect(await elsewhere).toBe(true)
    expect(sessions.permissions().allowed_tools).toEqual([])
  })

  it('a "session" decision also settles the pending requests of the same session, workspace and scope', async () => {
    const sessions = new MemorySessions()
    const a = askApproval(request())
    const b = askApproval(request())
    const other = askApproval(request({ scope: '["builtin-local-agent","write_file"]', name: 'write_file' }))
    await until(() => approvalRequests.length === 3)
    resolveApproval(approvalRequests[0]!.id, 'session')
    expect(await a).toBe(true)
    expect(await b).toBe(true)
    expect(approvalRequests).toHaveLength(1)
    resolveApproval(approvalRequests[0]!.id, 'deny')
    expect(await other).toBe(false)
    expect(Object.values(sessions.permissions().calls).sort()).toEqual(['deny', 'session', 'session'])
  })

  it('an external target offers no "session", ignores one sent, and is asked again every time', async () => {
    const sessions = new MemorySessions()
    sessions.records.set(kSession, { id: kSession, title: 't', agent_permissions: { workspace: kWorkspace, allowed_tools: ['["builtin-local-agent","write_file"]'], calls: {} } })
    const external = request({ name: 'write_file', scope: '["builtin-local-agent","write_file"]', externalPath: '/etc/hosts' })
    const answer = askApproval(external)
    await until(() => approvalRequests.length === 1)
    resolveApproval(external.id, 'session')
    expect(approvalRequests).toHaveLength(1)
    resolveApproval(external.id, 'once')
    expect(await answer).toBe(true)
    expect(sessions.permissions().allowed_tools).toEqual(['["builtin-local-agent","write_file"]'])
  })

  it('no decision in 60 s and a press after the deadline both count as "timeout"', async () => {
    const sessions = new MemorySessions()
    vi.useFakeTimers()
    const expired = request()
    const answer = askApproval(expired)
    await vi.advanceTimersByTimeAsync(0)
    expect(approvalRequests.map((entry) => entry.id)).toEqual([expired.id])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(await answer).toBe(false)
    expect(sessions.permissions().calls[expired.id]).toBe('timeout')

    const late = request()
    const lateAnswer = askApproval(late)
    await vi.advanceTimersByTimeAsync(0)
    vi.setSystemTime(Date.now() + 60_000)
    resolveApproval(late.id, 'once')
    expect(await lateAnswer).toBe(false)
    expect(sessions.permissions().calls[late.id]).toBe('timeout')
  })

  it('a call id already decided in this working directory is refused without asking, and reported', async () => {
    const { relay, service, sessions, runtime } = await preparedRelay()
    const id = callId()
    sessions.records.set(kSession, { id: kSession, title: 't', agent_permissions: { workspace: kWorkspace, allowed_tools: [], calls: { [id]: 'once' } } })
    relay.receive(line(noticeBlock({ call_id: id, name: 'bash_exec', args: { code: ['ls'] } })))
    await until(() => service.results().length === 1)
    expect(approvalRequests).toHaveLength(0)
    expect(runtime.spawned()).toBe(false)
    expect(service.results()[0].error.message).toBe(kNotAuthorized)
    await relay.close()
  })

  it('a missing chat session or a call already pending answers false without asking', async () => {
    const sessions = new MemorySessions()
    expect(await askApproval(request({ sessionId: 'gone' }))).toBe(false)
    const pending = request()
    const first = askApproval(pending)
    await until(() => approvalRequests.length === 1)
    expect(await askApproval(pending)).toBe(false)
    resolveApproval(pending.id, 'deny')
    expect(await first).toBe(false)
    expect(sessions.permissions().calls[pending.id]).toBe('deny')
  })

  it('an abort withdraws the request', async () => {
    new MemorySessions()
    const stop = new AbortController()
    const answer = askApproval(request(), stop.signal)
    await until(() => approvalRequests.length === 1)
    stop.abort(new Error('stopped'))
    await expect(answer).rejects.toThrow('stopped')
    expect(approvalRequests).toHaveLength(0)
  })

  it.each([
    ['local', 'bash_exec', true],
    ['local', 'Delete_File', true],
    ['local', 'RUN_COMMAND', true],
    ['local', 'write_file', true],
    ['local', 'create_directory', true],
    ['local', 'read_file', false],
    ['local', 'list_files', false],
    ['local', 'view_image', false],
    ['local', 'curr_time', false],
    ['local', 'sleep', false],
    ['local', 'request_user_input', false],
    ['remote', 'delete_file', false],
    ['remote', 'bash_exec', false],
  ])('a %s server\'s %s needs approval: %s', (type, name, expected) => {
    expect(needsApproval(type, name)).toBe(expected)
  })

  it('every browser tool of the built-in server needs approval', () => {
    expect(needsApproval('local', 'list_pages', true)).toBe(true)
  })
})

describe('cleaning an error report', () => {
  it.each([
    ['OSC title ended by BEL', 'a\u001b]0;title\u0007b', 'ab'],
    ['OSC ended by ESC \\', 'a\u001b]8;;http://x\u001b\\b', 'ab'],
    ['8-bit OSC ended by ST', 'a\u009d2;t\u009cb', 'ab'],
    ['CSI colour', '\u001b[1;31mred\u001b[0m', 'red'],
    ['8-bit CSI', '\u009b2Kx', 'x'],
    ['CSI with intermediate byte', 'a\u001b[1 qb', 'ab'],
    ['other escape sequence', 'a\u001b(Bb\u001bMc', 'abc'],
    ['CR LF and lone CR', 'one\r\ntwo\rthree', 'one\ntwo\nthree'],
    ['C0 and C1 controls, TAB and LF kept', 'a\u0000\u0008\tb\n\u000b\u000c\u007f\u0085c', 'a\tb\nc'],
  ])('%s', (_name, input, output) => {
    expect(cleanErrorText(input)).toBe(output)
  })
})

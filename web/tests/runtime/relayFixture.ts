// The borders of a ToolCallRelay under test: the hosted service's callbacks, the bridge, the
// chat session records and the real AgentToolHost over a scripted runtime.
import { AgentToolHost } from '../../src/runtime/agentTools'
import { setPermissionStore } from '../../src/runtime/approvals'
import { builtinServer } from '../../src/runtime/toolServers'
import { ToolCallRelay, type RelayBridge } from '../../src/relay/toolCallRelay'
import { FakeToolRuntime } from './fakeToolRuntime'

export const kSession = 'session-1'

let counter = 0
/** A fresh 36-character call id. */
export function callId(): string {
  counter += 1
  return `00000000-0000-4000-8000-${String(counter).padStart(12, '0')}`
}

export interface NoticeFields {
  call_id?: string
  session_id?: string
  callback_token?: unknown
  type?: string
  id?: unknown
  label?: string
  name?: string
  args?: unknown
  status?: string
}

/** The ai-tool-call block of one notice. */
export function noticeBlock(fields: NoticeFields): string {
  const { status = 'running', ...mcp } = fields
  const notice = {
    status,
    options: {
      mcp: {
        session_id: kSession,
        callback_token: 'token-1',
        type: 'local',
        id: 'builtin-local-agent',
        name: 'curr_time',
        args: {},
        ...mcp,
      },
    },
  }
  return `\n<ai-tool-call>\n${JSON.stringify(notice)}\n</ai-tool-call>\n`
}

/** One reply line whose d is `text`. */
export function line(text: string): string {
  return JSON.stringify({ d: text })
}

export class FakeService {
  readonly posts: Array<{ path: string; body: any }> = []
  pingState: (body: any) => string = () => 'running'
  failResults = 0
  failPings = 0
  readonly post = async (path: string, body: unknown) => {
    const copy = JSON.parse(JSON.stringify(body))
    this.posts.push({ path, body: copy })
    if (path === 'mcp/calling/ping') {
      if (this.failPings > 0) {
        this.failPings -= 1
        throw new Error('ping refused')
      }
      return { state: this.pingState(copy) }
    }
    if (this.failResults > 0) {
      this.failResults -= 1
      throw new Error('service unavailable')
    }
    return null
  }
  results(): any[] {
    return this.posts.filter((post) => post.path === 'mcp/calling/result').map((post) => post.body)
  }
  pings(): any[] {
    return this.posts.filter((post) => post.path === 'mcp/calling/ping').map((post) => post.body)
  }
}

export class FakeRelayBridge implements RelayBridge {
  connected = true
  readonly calls: Array<{ method: string; params: any; timeoutMs?: number }> = []
  listeners = new Set<(connected: boolean) => void>()
  handler: (method: string, params: any, signal?: AbortSignal) => Promise<unknown> = async () => ({ content: [] })
  async call<T>(method: string, params?: unknown, timeoutMs?: number, signal?: AbortSignal): Promise<T> {
    this.calls.push({ method, params, timeoutMs })
    return (await this.handler(method, params, signal)) as T
  }
  async ensureConnected(): Promise<void> {
    if (!this.connected) throw new Error('连接失败')
  }
  subscribeConnection(listener: (connected: boolean) => void): () => void {
    this.listeners.add(listener)
    listener(this.connected)
    return () => this.listeners.delete(listener)
  }
  drop(): void {
    this.connected = false
    for (const listener of [...this.listeners]) listener(false)
  }
  methods(): string[] {
    return this.calls.map((call) => call.method)
  }
}

/** Chat session records in memory, handed to the approval queue. */
export class MemorySessions {
  readonly records = new Map<string, Record<string, unknown>>()
  constructor() {
    this.records.set(kSession, { id: kSession, title: 'Build the site' })
    setPermissionStore({
      get: async (id) => (this.records.has(id) ? { ...this.records.get(id)! } : undefined),
      save: async (record) => void this.records.set(String(record.id), { ...record }),
    })
  }
  permissions(id = kSession): any {
    return this.records.get(id)?.agent_permissions
  }
}

export interface RelaySetup {
  relay: ToolCallRelay
  service: FakeService
  bridge: FakeRelayBridge
  runtime: FakeToolRuntime
  sessions: MemorySessions
  context: Record<string, any>
  stop: AbortController
}

export interface RelaySetupOptions {
  mcps?: Array<Record<string, unknown>>
  agentMode?: 'local' | 'cloud'
  fetch?: typeof globalThis.fetch
  pingIntervalMs?: number
}

/** A relay of a local agent turn (built-in server plus `mcps`), prepared. */
export async function preparedRelay(options: RelaySetupOptions = {}): Promise<RelaySetup> {
  const service = new FakeService()
  const bridge = new FakeRelayBridge()
  const runtime = new FakeToolRuntime()
  const sessions = new MemorySessions()
  const stop = new AbortController()
  const mode = options.agentMode ?? 'local'
  const context: Record<string, any> = {
    session_id: kSession,
    agent_mode: mode,
    system_message: '',
    extensions: { mcps: [...(options.mcps ?? []), ...(mode === 'local' ? [builtinServer()] : [])] },
  }
  const relay = new ToolCallRelay(context, service.post, stop.signal, {
    session: sessions.records.get(kSession),
    bridge: () => bridge,
    openToolHost: async (sessionId) => new AgentToolHost(runtime, sessionId, { bridge }),
    fetch: options.fetch,
    mobile: false,
    pingIntervalMs: options.pingIntervalMs,
  })
  await relay.prepare()
  return { relay, service, bridge, runtime, sessions, context, stop }
}

/** Lets pending promise work and zero-delay timers run until `condition` holds. */
export async function until(condition: () => boolean, rounds = 200): Promise<void> {
  for (let round = 0; round < rounds; round += 1) {
    if (condition()) return
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
  throw new Error('condition not reached')
}

export async function settled(rounds = 20): Promise<void> {
  for (let round = 0; round < rounds; round += 1) await new Promise((resolve) => setTimeout(resolve, 0))
}

export async function closeFailure(relay: ToolCallRelay): Promise<string | undefined> {
  try {
    await relay.close()
    return undefined
  } catch (error) {
    return (error as Error).message
  }
}

// The tool-call relay of one chat request: prepares the request of a locally executed agent
// turn (system message, tool declarations), picks the tool-call notices out of the streamed
// reply, asks for approval where a tool needs it, runs each call (local calls one after
// another, remote ones at once), keeps the hosted service's wait alive with pings and posts
// the result or the error under the call's callback token.
import { reactive, shallowReadonly } from 'vue'
import { getBridgeClient } from '../bridge/client'
import { isMobileDevice } from '../bridge/device'
import { chromeTurnTools } from '../extensions/chrome'
import { callRemoteTool, kMcpCallTimeoutMs, localCallConfig, type RemoteConfig } from '../extensions/remoteCall'
import { skillEnvironment, type SkillEnvironment } from '../extensions/skills/environment'
import { cloudRequestSkills, localRequestSkills, requestSkillInstructions } from '../extensions/skills/relay'
import { translate } from '../i18n'
import { serviceRequest } from '../service/client'
import type { ToolDeclaration } from '../runtime/agentDeclarations'
import { kBaseGuidance } from '../runtime/agentGuidance'
import { kInvalidArguments, kToolNotEnabled } from '../runtime/agentTexts'
import { AgentToolHost, type ToolResult } from '../runtime/agentTools'
import { approvalScope, askApproval as askApprovalDefault, needsApproval, setDefaultPermissionStore } from '../runtime/approvals'
import { completeBlocks } from '../runtime/blocks'
import { errorReportMessage, kExecutionFailed } from '../runtime/errorReport'
import { kMissingToken, kNotAuthorized, kWorkspaceNotConnected } from '../runtime/relayTexts'
import { kBuiltinServerId } from '../runtime/toolServers'
import { Method, type BridgeCaller } from '../bridge/methods'

// Approvals keep their session grants in the chat's records unless a store was set.
setDefaultPermissionStore(async () => {
  const { chatRecordStore } = await import('../chat/records')
  return {
    get: async (id) => (await chatRecordStore.getSession(id)) as Record<string, unknown> | undefined,
    save: async (record) => void (await chatRecordStore.setSession(record as never)),
  }
})

export type PostFunction = (path: string, body: unknown, signal?: AbortSignal) => Promise<unknown>

export const kPingPath = 'mcp/calling/ping'
export const kResultPath = 'mcp/calling/result'
export const kPingIntervalMs = 20_000
const kResultTimeoutMs = 120_000
const kPostTimeoutMs = 15_000
const kCallIdPattern = /^[0-9a-fA-F-]{36}$/

/** POSTs to the hosted service without the user's authorization; answers the envelope's data. */
export const postToService: PostFunction = (path, body, signal) =>
  serviceRequest('POST', path, body, { auth: false, signal, timeout: path === kResultPath ? kResultTimeoutMs : kPostTimeoutMs })

export interface ToolCallNotice {
  session_id: string
  call_id: string
  callback_token?: unknown
  type?: string
  id?: unknown
  label?: unknown
  name: string
  args?: unknown
}

export interface CallReport {
  call_id: string
  session_id: string
  callback_token: string
  result?: unknown
  error?: { code: string; message: string }
}

/** What the relay uses of the bridge client. */
export interface RelayBridge extends BridgeCaller {
  readonly connected: boolean
  ensureConnected(): Promise<void>
  subscribeConnection(listener: (connected: boolean) => void): () => void
}

/** What the relay uses of `AgentToolHost`. */
export type RelayToolHost = Pick<
  AgentToolHost,
  'workspace' | 'bashTool' | 'isBrowserTool' | 'externalFileChangeTarget' | 'execute' | 'close' | 'systemMessage' | 'browserTools'
>

interface ServerEntry {
  id?: unknown
  type?: unknown
  label?: unknown
  command?: unknown
  config?: unknown
  url?: unknown
  auth_type?: unknown
  auth_key?: unknown
  custom_headers?: unknown
  tools?: unknown
  [key: string]: unknown
}

export interface RelayOptions {
  /** The chat session record: agent_chrome_control and the selected skill are read from it. */
  session?: Record<string, unknown>
  bridge?: () => RelayBridge
  openToolHost?: (sessionId: string) => Promise<RelayToolHost>
  askApproval?: typeof askApprovalDefault
  fetch?: typeof globalThis.fetch
  mobile?: boolean
  pingIntervalMs?: number
  /** Pause between attempts to reach the desktop client for a remote call. */
  clientRetryMs?: number
  /** The skills' borders; the relay's bridge and the page's own store by default. */
  skills?: Partial<SkillEnvironment>
}

const remoteCallsWaiting: Array<{ callId: string; sessionId: string }> = reactive([])

/** Remote calls waiting for the desktop client, so that their conversation can show it (read-only). */
export const waitingRemoteCalls: ReadonlyArray<{ callId: string; sessionId: string }> = shallowReadonly(remoteCallsWaiting)

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError')
}

function hasId(value: unknown): boolean {
  return value !== undefined && value !== null && value !== ''
}

function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T)
}

function toolNames(server: ServerEntry): string[] {
  return Array.isArray(server.tools) ? server.tools.map((tool) => (isObject(tool) ? tool.name : undefined)).filter((name): name is string => typeof name === 'string') : []
}

function systemMessageList(value: unknown): string[] {
  if (Array.isArray(value)) return value.map(String)
  return typeof value === 'string' && value !== '' ? [value] : []
}

export class ToolCallRelay {
  readonly controller = new AbortController()
  readonly chromeEnabled: boolean
  readonly mcps: ServerEntry[]
  readonly selectedSkill: Record<string, unknown> | undefined
  readonly seen = new Set<string>()
  readonly tasks = new Set<Promise<void>>()
  localQueue: Promise<void> = Promise.resolve()
  agent: RelayToolHost | undefined
  unsubscribeConnection: (() => void) | undefined
  failure: unknown

  private readonly bridgeOf: () => RelayBridge
  private readonly openToolHost: (sessionId: string) => Promise<RelayToolHost>
  private readonly askApproval: typeof askApprovalDefault
  private readonly pingIntervalMs: number
  private readonly onSignalAbort = () => this.abort(this.signal ? abortError(this.signal) : undefined)

  constructor(
    readonly context: Record<string, unknown>,
    readonly post: PostFunction = postToService,
    readonly signal?: AbortSignal,
    private readonly options: RelayOptions = {},
  ) {
    this.chromeEnabled = options.session?.agent_chrome_control === true
    const extensions = isObject(context.extensions) ? context.extensions : undefined
    this.mcps = Array.isArray(extensions?.mcps) ? deepCopy(extensions.mcps as ServerEntry[]) : []
    this.selectedSkill = isObject(options.session?.skill) ? deepCopy(options.session.skill) : undefined
    this.bridgeOf = options.bridge ?? (() => getBridgeClient())
    this.openToolHost = options.openToolHost ?? ((sessionId) => AgentToolHost.open(sessionId))
    this.askApproval = options.askApproval ?? askApprovalDefault
    this.pingIntervalMs = options.pingIntervalMs ?? kPingIntervalMs
    if (signal?.aborted) this.abort(abortError(signal))
    else signal?.addEventListener('abort', this.onSignalAbort, { once: true })
  }

  /** The chat request is sent with this signal: a failure of the relay stops it too. */
  get executionSignal(): AbortSignal {
    return this.controller.signal
  }

  get aborted(): boolean {
    return this.controller.signal.aborted
  }

  private get sessionId(): string {
    return String(this.context.session_id ?? '')
  }

  private abort(reason?: unknown): void {
    if (!this.aborted) this.controller.abort(reason ?? new DOMException('Aborted', 'AbortError'))
  }

  /** Records the failure that ends the relay (the first one only) and aborts it. */
  private fail(error: unknown): void {
    if (this.failure === undefined) this.failure = error
    this.abort(error)
  }

  private checkAbort(): void {
    if (this.aborted) throw abortError(this.controller.signal)
  }

  /** Prepares the request before it is sent; a failure closes the relay and passes on. */
  async prepare(): Promise<void> {
    try {
      await this.prepareSteps()
    } catch (error) {
      await this.close().catch(() => undefined)
      throw error
    }
  }

  private async prepareSteps(): Promise<void> {
    this.checkAbort()
    const messages = systemMessageList(this.context.system_message)
    // The request keeps its own system message until something is added to it.
    const add = (...paragraphs: string[]) => {
      messages.push(...paragraphs)
      if (messages.length > 0) this.context.system_message = messages
    }
    add(...(await this.skillInstructions(messages)))
    if (this.context.agent_mode === 'cloud') {
      add(kBaseGuidance, ...(await this.cloudSkillCatalogue()))
      return
    }
    const builtin = this.mcps.find((server) => server.type === 'local' && server.id === kBuiltinServerId)
    if (!builtin) return

    const agent = await this.openToolHost(this.sessionId)
    if (this.aborted) {
      await agent.close().catch(() => undefined)
      this.checkAbort()
    }
    this.agent = agent
    this.unsubscribeConnection = this.bridgeOf().subscribeConnection((connected) => {
      if (!connected) this.fail(new Error(translate(kWorkspaceNotConnected)))
    })
    this.checkAbort()

    const bash = agent.bashTool
    const declaration: ToolDeclaration = { name: bash.name, description: bash.description, inputSchema: bash.inputSchema }
    const browser = await this.browserDeclarations(agent)
    const withTools = (server: ServerEntry) => {
      const tools = Array.isArray(server.tools) ? (server.tools as ToolDeclaration[]) : []
      server.tools = [...tools.map((tool) => (tool.name === 'bash_exec' ? declaration : tool)), ...browser]
    }
    const extensions = this.context.extensions as { mcps: ServerEntry[] }
    const sent = extensions.mcps.find((server) => server.type === 'local' && server.id === kBuiltinServerId)
    if (sent) withTools(sent)
    withTools(builtin)

    const catalogue = await this.localSkillCatalogue(agent)
    const system = await agent.systemMessage(this.chromeEnabled, this.executionSignal)
    if (catalogue.length > 0) system.push(...catalogue)
    this.context.agent_mode = 'local'
    add(...system)
  }

  // Steps of preparing that belong to skills and to Chrome control. Each answers what it adds
  // (nothing while the conversation has no skill and Chrome control is off).

  private skills(): SkillEnvironment {
    return skillEnvironment({ bridge: this.bridgeOf(), ...this.options.skills })
  }

  /** The selected skill's instructions, for requests outside agent view. */
  protected skillInstructions(messages: readonly string[]): Promise<string[]> {
    return requestSkillInstructions(this.context, messages, this.selectedSkill, this.executionSignal, this.skills())
  }

  /** The catalogue of installed skills for a cloud-executed agent turn; mounts their packages. */
  protected cloudSkillCatalogue(): Promise<string[]> {
    return cloudRequestSkills(this.context, this.selectedSkill, this.executionSignal, this.skills())
  }

  /** The catalogue of local skills for a locally executed agent turn, each prepared on the host. */
  protected localSkillCatalogue(_agent: RelayToolHost): Promise<string[]> {
    return localRequestSkills(this.sessionId, this.selectedSkill, this.executionSignal, this.skills())
  }

  /** The browser tools added to the built-in server when Chrome control is on. */
  protected async browserDeclarations(agent: RelayToolHost): Promise<ToolDeclaration[]> {
    return chromeTurnTools(agent, this.chromeEnabled, this.executionSignal)
  }

  /** One line of the streamed reply. */
  receive(line: string): void {
    if (this.aborted) return
    let value: unknown
    try {
      value = JSON.parse(line)
    } catch {
      return
    }
    const text = isObject(value) ? value.d : undefined
    if (typeof text !== 'string') return
    for (const block of completeBlocks(text, 'ai-tool-call')) {
      let content: unknown
      try {
        content = JSON.parse(block.content)
      } catch {
        continue
      }
      if (!isObject(content) || content.status !== 'running') continue
      const options = isObject(content.options) ? content.options : undefined
      const notice = isObject(options?.mcp) ? (options.mcp as unknown as ToolCallNotice) : undefined
      if (!notice || notice.session_id !== this.context.session_id) continue
      if (typeof notice.call_id !== 'string' || !kCallIdPattern.test(notice.call_id) || this.seen.has(notice.call_id)) continue
      this.seen.add(notice.call_id)
      this.schedule(notice)
    }
  }

  private schedule(notice: ToolCallNotice): void {
    let task: Promise<void>
    if (notice.type === 'local') {
      task = this.execute(notice, this.localQueue)
      this.localQueue = task.catch(() => undefined)
    } else {
      task = this.execute(notice, Promise.resolve())
    }
    const kept = task.then(
      () => undefined,
      (error: unknown) => {
        if (!this.aborted) this.fail(error)
      },
    )
    this.tasks.add(kept)
    void kept.finally(() => this.tasks.delete(kept))
  }

  /** Runs one call after `predecessor` settled and reports its outcome. */
  async execute(notice: ToolCallNotice, predecessor: Promise<unknown>): Promise<void> {
    const token = notice.callback_token
    if (typeof token !== 'string' || token.trim() === '') throw new Error(translate(kMissingToken))
    const report: CallReport = { call_id: notice.call_id, session_id: notice.session_id, callback_token: token }
    const signal = this.executionSignal
    const first = await this.post(kPingPath, report, signal)
    if (this.aborted || (isObject(first) && first.state === 'finished')) return

    let pinging = true
    let pingOpen = false
    const ticker = setInterval(() => {
      if (!pinging || pingOpen) return
      pingOpen = true
      this.post(kPingPath, report, signal).then(
        (answer) => {
          pingOpen = false
          if (isObject(answer) && answer.state === 'finished') {
            pinging = false
            clearInterval(ticker)
          }
        },
        (error: unknown) => {
          pingOpen = false
          if (!this.aborted) this.fail(error)
        },
      )
    }, this.pingIntervalMs)
    const onAbort = () => {
      const bridge = this.tryBridge()
      if (bridge?.connected) void bridge.call(Method.mcpCancel, { callId: notice.call_id }).catch(() => undefined)
    }
    signal.addEventListener('abort', onAbort, { once: true })
    try {
      await predecessor.catch(() => undefined)
      this.checkAbort()
      try {
        report.result = await this.run(notice, signal)
      } catch (error) {
        if (this.aborted) return
        report.error = { code: kExecutionFailed, message: errorReportMessage(error) }
      }
      if (this.aborted) return
      try {
        await this.post(kResultPath, report, signal)
      } catch {
        if (this.aborted) return
        await this.post(kResultPath, report, signal)
      }
    } finally {
      pinging = false
      clearInterval(ticker)
      signal.removeEventListener('abort', onAbort)
    }
  }

  private tryBridge(): RelayBridge | undefined {
    try {
      return this.bridgeOf()
    } catch {
      return undefined
    }
  }

  /** The guarded part of a call: find its server, ask for approval, execute. */
  private async run(notice: ToolCallNotice, signal: AbortSignal): Promise<unknown> {
    const matching = this.mcps.filter(
      (server) => server.type === notice.type && (hasId(notice.id) ? String(server.id) === String(notice.id) : server.label === notice.label),
    )
    const server = matching.length === 1 ? matching[0]! : undefined
    if (!server || !toolNames(server).includes(notice.name)) throw new Error(translate(kToolNotEnabled))
    const args = notice.args
    if (!isObject(args)) throw new Error(translate(kInvalidArguments))
    this.checkAbort()

    const builtin = server.type === 'local' && server.id === kBuiltinServerId
    const browser = builtin && this.agent?.isBrowserTool(notice.name) === true
    let externalPath: string | undefined
    if (needsApproval(server.type, notice.name, browser)) {
      if (builtin && !browser && (notice.name === 'write_file' || notice.name === 'edit_file')) {
        if (!this.agent) throw new Error(translate(kWorkspaceNotConnected))
        externalPath = await this.agent.externalFileChangeTarget(args.path, signal)
      }
      const allowed = await this.askApproval(
        {
          id: notice.call_id,
          sessionId: notice.session_id,
          name: notice.name,
          scope: approvalScope(server, notice.name, browser),
          ...(browser ? { feature: 'browser' as const } : {}),
          label: typeof server.label === 'string' && server.label !== '' ? server.label : notice.name,
          args,
          workspace: this.agent?.workspace ?? '',
          ...(externalPath !== undefined ? { externalPath } : {}),
        },
        signal,
      )
      if (!allowed) throw new Error(translate(kNotAuthorized))
      this.checkAbort()
    }

    if (builtin) {
      if (!this.agent) throw new Error(translate(kWorkspaceNotConnected))
      return (await this.agent.execute(notice.name, args, signal, externalPath)) as ToolResult
    }
    if (server.type === 'local') {
      const config = localCallConfig(server)
      return this.bridgeOf().call(Method.mcpCallTool, { callId: notice.call_id, config, call: { name: notice.name, arguments: args } }, kMcpCallTimeoutMs, signal)
    }
    if (typeof server.url !== 'string' || server.url === '') throw new Error(translate(kToolNotEnabled))
    const remote: RemoteConfig = { url: server.url, auth_type: server.auth_type, auth_key: server.auth_key, custom_headers: server.custom_headers }
    return this.callRemote(notice, remote, signal)
  }

  /**
   * A call on a remote server: through the desktop client when connected, else from the page,
   * else (the page cannot reach the server) listed in `waitingRemoteCalls` while it waits for
   * the client.
   */
  async callRemote(notice: ToolCallNotice, config: RemoteConfig, signal: AbortSignal): Promise<unknown> {
    const waiting = { callId: notice.call_id, sessionId: notice.session_id }
    return callRemoteTool(config, { name: notice.name, arguments: notice.args as Record<string, unknown> }, notice.call_id, signal, {
      bridge: () => this.bridgeOf(),
      mobile: this.options.mobile ?? isMobileDevice(),
      fetch: this.options.fetch,
      retryMs: this.options.clientRetryMs,
      onWaiting: (on) => {
        if (on) {
          remoteCallsWaiting.push(waiting)
          return
        }
        const index = remoteCallsWaiting.indexOf(waiting)
        if (index >= 0) remoteCallsWaiting.splice(index, 1)
      },
    })
  }

  /**
   * Aborts what is still running, closes the tool host, waits for every task and fails with
   * the failure that ended the relay, when there was one.
   */
  async close(): Promise<void> {
    this.abort()
    this.signal?.removeEventListener('abort', this.onSignalAbort)
    this.unsubscribeConnection?.()
    this.unsubscribeConnection = undefined
    const agent = this.agent
    this.agent = undefined
    if (agent) await agent.close().catch((error: unknown) => console.warn('tool host close:', error))
    while (this.tasks.size > 0) await Promise.allSettled([...this.tasks])
    if (this.failure !== undefined) throw this.failure
  }
}

// The three-step MCP editor's state: reading the input, building the connection, fetching the
// tools (answers of superseded attempts are dropped), waiting for the client, and saving.
import { errorMessage } from '../components/messages'
import { computed, reactive, ref } from 'vue'
import { serverFields } from './configForm'
import {
  AuthNeeded,
  discover,
  kClientWaitOver,
  kCodeClient,
  kCodeNode,
  kCodePython,
  kConnectionChanged,
  kMobileLocal,
  kNeedKey,
  waitForClient,
  type Connection,
  type Discovered,
  type DiscoveryHost,
  type Sleeper,
} from './discovery'
import {
  checkServerUrl,
  importMcpConfig,
  isPlainObject,
  kOnlyRemoteOrLocal,
  McpError,
  parseLocalCommand,
  type AuthType,
  type ImportedEntry,
} from './mcpConfig'
import { kLocalIdPrefix, type McpServerRecord } from './mcpStore'
import { localRecordId } from './resources'

export const kEmptyInput = '请输入服务地址、启动命令或 JSON 配置'
export const kChooseAuth = '请选择认证方式'
export const kBadJsonConfig = '请输入有效的 MCP JSON 配置'
export const kCommandTooLong = '启动命令不能超过 1024 字符'
export const kBadHeaders = '请求头必须是非空对象，且每个值都必须是字符串'
export const kConfigCancelled = '已取消本地 MCP 配置'
export const kLocalTitle = '本地 MCP'
export const kNeedTitle = '请输入插件名称'
export const kNeedDesc = '服务未提供描述，请填写至少 10 个字'
export const kOfficialReadOnly = '系统资源仅可查看和使用'
export const kUpdated = '已更新安装配置'
export const kAdded = '添加成功'
export const kSteps = ['连接服务', '获取工具', '确认添加'] as const

export const kMaxTitle = 50
export const kMaxDesc = 1024
export const kMaxCommand = 1024

export type Panel = 'environment' | 'client' | undefined

export interface EditorDeps {
  host: DiscoveryHost
  sleeper?: Sleeper
  /** The configuration dialog; null when cancelled. */
  requestConfiguration(title: string, record: { command?: string; config_schema?: unknown }, values: Record<string, unknown>): Promise<Record<string, unknown> | null>
  /** The installed record denoting the same server. */
  findInstalled(record: Partial<McpServerRecord>): McpServerRecord | undefined
  install(record: Partial<McpServerRecord>, config: Record<string, unknown>, credentials: { auth_type: AuthType; auth_key: string; custom_headers: Record<string, string> }): Promise<boolean>
  /** Saves one of the user's own hosted records and answers the service's record. */
  saveOwn(record: Record<string, unknown>): Promise<Record<string, unknown>>
  loadRecord(id: string): Promise<McpServerRecord>
  currentUserId(): string | null
  onNotLoggedIn?(): void
}

function codePoints(text: string): number {
  return [...text].length
}

function cut(text: string, max: number): string {
  return [...text].slice(0, max).join('')
}

/** The entries of the step-1 input. */
export function readInput(text: string, mobile: boolean): ImportedEntry[] {
  const trimmed = text.trim()
  if (trimmed === '') return []
  if (trimmed.startsWith('{')) {
    try {
      return importMcpConfig(trimmed)
    } catch (error) {
      if (error instanceof SyntaxError) throw new McpError(kBadJsonConfig)
      throw error
    }
  }
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed)) return [{ name: '', type: 'remote', url: checkServerUrl(trimmed), auth_type: 'none' }]
  parseLocalCommand(trimmed)
  if (mobile) throw new McpError(kMobileLocal)
  return [{ name: '', type: 'local', command: trimmed, auth_type: 'none' }]
}

function prettyCommand(command: string): string {
  const trimmed = command.trim()
  if (!trimmed.startsWith('{')) return command
  try {
    return JSON.stringify(JSON.parse(trimmed), null, 2)
  } catch {
    return command
  }
}

export function useMcpEditor(deps: EditorDeps) {
  const step = ref(1)
  const input = ref('')
  const entries = ref<ImportedEntry[]>([])
  const inputError = ref('')
  const error = ref('')
  const panel = ref<Panel>(undefined)
  const busy = ref(false)
  const waiting = ref(false)
  const form = reactive({
    id: '',
    type: 'remote' as 'remote' | 'local',
    title: '',
    desc: '',
    url: '',
    command: '',
    auth_type: undefined as AuthType | undefined,
    auth_key: '',
    headers: '',
    config: {} as Record<string, unknown>,
    user_id: null as string | null,
    site: '',
  })
  const typed = reactive({ title: false, desc: false })
  const discovered = ref<Discovered | undefined>()
  const editing = ref(false)
  let attempt = 0
  let wait: AbortController | undefined
  let disposed = false

  const connectionKey = computed(() =>
    JSON.stringify([form.type, form.url.trim(), form.command.trim(), form.auth_type, form.auth_key.trim(), form.headers.trim(), form.config]),
  )

  /** Every change of the connection settings drops the tools and ends a wait. */
  function connectionChanged(): void {
    attempt += 1
    discovered.value = undefined
    endWait()
    if (step.value > 1) step.value = 1
  }

  function endWait(): void {
    wait?.abort()
    wait = undefined
    waiting.value = false
  }

  function pick(entry: ImportedEntry): void {
    const same = entry.type === form.type && (entry.type === 'local' ? entry.command === form.command : entry.url === form.url)
    form.type = entry.type
    if (entry.name && !typed.title) form.title = cut(entry.name, kMaxTitle)
    if (entry.desc && !typed.desc) form.desc = cut(entry.desc, kMaxDesc)
    form.url = entry.url ?? ''
    form.command = entry.command ?? ''
    if (entry.type === 'local') form.auth_type = 'none'
    else if (entry.authProvided || entry.auth_type !== 'none') {
      form.auth_type = entry.auth_type
      form.auth_key = entry.auth_key ?? ''
      form.headers = entry.custom_headers ? JSON.stringify(entry.custom_headers, null, 2) : ''
    }
    if (!same) form.config = {}
    connectionChanged()
  }

  function setInput(text: string): void {
    input.value = text
    inputError.value = ''
    try {
      entries.value = readInput(text, deps.host.mobile)
    } catch (failure) {
      entries.value = []
      inputError.value = errorMessage(failure)
      connectionChanged()
      return
    }
    if (entries.value.length === 1) pick(entries.value[0]!)
    else connectionChanged()
  }

  /** The connection the tools are fetched with. */
  function connection(): Connection {
    if (form.type === 'local') {
      if (form.command.length > kMaxCommand) throw new McpError(kCommandTooLong)
      return { type: 'local', command: form.command, config: { ...form.config }, auth_type: 'none' }
    }
    const authType = form.auth_type ?? 'none'
    let headers: Record<string, string> = {}
    if (authType === 'auth' && form.auth_key.trim() === '') throw new McpError(kNeedKey)
    if (authType === 'headers') {
      let parsed: unknown
      try {
        parsed = JSON.parse(form.headers)
      } catch {
        throw new McpError(kBadHeaders)
      }
      if (!isPlainObject(parsed) || Object.keys(parsed).length === 0 || Object.values(parsed).some((value) => typeof value !== 'string')) {
        throw new McpError(kBadHeaders)
      }
      headers = parsed as Record<string, string>
    }
    return {
      type: 'remote',
      url: checkServerUrl(form.url),
      auth_type: authType,
      auth_key: authType === 'auth' ? form.auth_key.trim() : '',
      custom_headers: headers,
    }
  }

  function show(failure: unknown): void {
    const message = errorMessage(failure)
    const code = (failure as { code?: unknown })?.code
    error.value = message
    panel.value = code === kCodeNode || code === kCodePython ? 'environment' : code === kCodeClient ? 'client' : undefined
    if (code === 'NOT_LOGGED_IN' || code === 401) deps.onNotLoggedIn?.()
  }

  function take(result: Discovered): void {
    discovered.value = result
    if (!typed.title && !editing.value && result.label) form.title = cut(result.label, kMaxTitle)
    if (!typed.desc && !editing.value && result.desc) form.desc = cut(result.desc, kMaxDesc)
    if (result.site) form.site = result.site
  }

  /** Fetches the tools; an answer for superseded settings is dropped with kConnectionChanged. */
  async function fetchTools(): Promise<boolean> {
    const mine = ++attempt
    const key = connectionKey.value
    error.value = ''
    panel.value = undefined
    busy.value = true
    try {
      const result = await discover(deps.host, connection())
      if (disposed) return false
      if (mine !== attempt || key !== connectionKey.value) throw new McpError(kConnectionChanged)
      take(result)
      return true
    } catch (failure) {
      if (disposed || (mine !== attempt && !(failure instanceof McpError && failure.message === kConnectionChanged))) return false
      if (failure instanceof AuthNeeded) {
        form.auth_type = failure.authType
        step.value = 1
      }
      show(failure)
      return false
    } finally {
      if (mine === attempt) busy.value = false
    }
  }

  /** Moves on from step 1. */
  async function next(): Promise<void> {
    error.value = ''
    panel.value = undefined
    if (input.value.trim() === '') return show(new McpError(kEmptyInput))
    if (inputError.value) return show(new McpError(inputError.value))
    if (form.type === 'remote' && form.auth_type === undefined) return show(new McpError(kChooseAuth))
    if (form.type === 'local') {
      const record = { command: form.command }
      let fields
      try {
        fields = serverFields(record)
      } catch (failure) {
        return show(failure)
      }
      if (fields.length > 0) {
        const values = await deps.requestConfiguration(form.title || kLocalTitle, record, form.config)
        if (values === null) return show(new McpError(kConfigCancelled))
        form.config = values
        attempt += 1
      }
    }
    try {
      connection()
    } catch (failure) {
      return show(failure)
    }
    if (form.type === 'remote') {
      step.value = 2
      await fetchTools()
      return
    }
    if (await fetchTools()) step.value = 2
  }

  /** Waits up to 60 s for the client, then fetches the tools again. */
  async function waitForTheClient(): Promise<void> {
    endWait()
    const controller = new AbortController()
    wait = controller
    waiting.value = true
    try {
      const connected = await waitForClient(deps.host.bridge(), controller.signal, deps.sleeper)
      if (!connected || wait !== controller) return
      wait = undefined
      waiting.value = false
      if (await fetchTools()) step.value = 2
    } catch (failure) {
      if (wait !== controller) return
      show(failure instanceof McpError ? failure : new McpError(kClientWaitOver))
    } finally {
      if (wait === controller) {
        wait = undefined
        waiting.value = false
      }
    }
  }

  async function load(id: string): Promise<void> {
    const record = await deps.loadRecord(id)
    const pageOnly = record.id.startsWith(kLocalIdPrefix)
    if (!pageOnly && record.type !== 'local' && (record.user_id === null || record.user_id === '0')) throw new McpError(kOfficialReadOnly)
    if (record.type === 'plugin') throw new McpError(kOnlyRemoteOrLocal)
    editing.value = true
    form.id = record.id
    form.user_id = record.user_id
    form.type = record.type
    form.title = String(record.label ?? record.title ?? '')
    form.desc = String(record.desc ?? '')
    form.url = record.url ?? ''
    form.command = record.command ? prettyCommand(record.command) : ''
    form.auth_type = record.auth_type
    form.auth_key = record.auth_key ?? ''
    form.headers = record.custom_headers && Object.keys(record.custom_headers).length ? JSON.stringify(record.custom_headers, null, 2) : ''
    form.config = { ...(record.config ?? {}) }
    form.site = record.site ?? ''
    input.value = record.type === 'local' ? form.command : form.url
    entries.value = []
    if (record.tools) discovered.value = { tools: record.tools, config_schema: record.config_schema }
  }

  /** Saves the server; answers the notice text, or undefined when nothing was saved. */
  async function save(): Promise<string | undefined> {
    error.value = ''
    const result = discovered.value
    if (form.title.trim() === '') {
      show(new McpError(kNeedTitle))
      return undefined
    }
    if (form.type === 'remote' && !result?.desc && codePoints(form.desc.trim()) < 10) {
      show(new McpError(kNeedDesc))
      return undefined
    }
    let conn: Connection
    try {
      conn = connection()
    } catch (failure) {
      show(failure)
      return undefined
    }
    const candidate: Partial<McpServerRecord> = { id: form.id, type: form.type, label: form.title.trim(), url: form.url, command: form.command }
    const existing = deps.findInstalled(candidate)
    let id = form.id
    if (id === '' && existing && !existing.id.startsWith(kLocalIdPrefix)) id = existing.id
    const record: Record<string, unknown> = {
      id,
      type: form.type,
      title: form.title.trim(),
      label: form.title.trim(),
      desc: form.desc.trim(),
      tools: result?.tools ?? [],
      config_schema: result?.config_schema ?? null,
    }
    if (result?.accept !== undefined) record.accept = result.accept
    if (result?.accept_text !== undefined) record.accept_text = result.accept_text
    if (form.site) record.site = form.site
    const credentials =
      conn.type === 'remote'
        ? { auth_type: conn.auth_type, auth_key: conn.auth_key, custom_headers: conn.custom_headers }
        : { auth_type: 'none' as AuthType, auth_key: '', custom_headers: {} }
    if (conn.type === 'remote') record.url = conn.url
    else {
      record.command = form.command.trim()
      record.config = { ...conn.config }
    }
    Object.assign(record, credentials)
    const owner = deps.currentUserId()
    const ownerOfRecord = form.user_id ?? existing?.user_id ?? null
    let toInstall: Record<string, unknown>
    busy.value = true
    try {
      if (id !== '' && !id.startsWith(kLocalIdPrefix) && owner !== null && ownerOfRecord === owner) {
        toInstall = { ...(await deps.saveOwn(record)), ...credentials }
      } else {
        toInstall = { ...record, id: id !== '' ? id : existing?.id ?? localRecordId(), user_id: ownerOfRecord ?? owner }
      }
      const wasInstalled = existing !== undefined
      const done = await deps.install(toInstall as Partial<McpServerRecord>, conn.type === 'local' ? { ...conn.config } : {}, credentials)
      if (!done) return undefined
      return wasInstalled ? kUpdated : kAdded
    } catch (failure) {
      show(failure)
      return undefined
    } finally {
      busy.value = false
    }
  }

  function dispose(): void {
    disposed = true
    attempt += 1
    endWait()
  }

  return {
    step,
    input,
    entries,
    inputError,
    error,
    panel,
    busy,
    waiting,
    form,
    typed,
    discovered,
    editing,
    setInput,
    pick,
    connection,
    connectionChanged,
    next,
    fetchTools,
    waitForTheClient,
    cancelWait: endWait,
    load,
    save,
    dispose,
  }
}

export type McpEditor = ReturnType<typeof useMcpEditor>

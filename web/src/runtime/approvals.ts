// The page-wide queue of tool approvals: which calls need one, the permission scope of a call,
// asking (`askApproval`) and deciding (`resolveApproval`), and the chat session's persisted
// agent_permissions {workspace, allowed_tools, calls}.
import { reactive, shallowReadonly } from 'vue'

export type ApprovalDecision = 'deny' | 'once' | 'session' | 'timeout'

export interface ApprovalRequest {
  /** The tool call's id. */
  id: string
  sessionId: string
  name: string
  scope: string
  feature?: 'browser'
  label: string
  args: unknown
  workspace: string
  /** The canonical target outside the working directory of a file change. */
  externalPath?: string
  /** Epoch milliseconds after which a decision counts as "timeout". */
  deadline: number
}

export interface AgentPermissions {
  workspace: string
  allowed_tools: string[]
  calls: Record<string, ApprovalDecision>
}

/** The chat session records the approvals read and write. */
export interface PermissionStore {
  /** The session record, or undefined when the session does not exist. */
  get(sessionId: string): Promise<Record<string, unknown> | undefined>
  save(record: Record<string, unknown>): Promise<void>
}

export const kApprovalLimitMs = 60_000

const kApprovalTools = new Set([
  'bash_exec',
  'bash',
  'run_command',
  'execute_command',
  'write_file',
  'create_file',
  'edit_file',
  'delete_file',
  'remove_file',
  'move_file',
  'rename_file',
  'create_directory',
  'delete_directory',
  'remove_directory',
])

/** Whether a call of tool `name` on a server of `serverType` must be approved first. */
export function needsApproval(serverType: unknown, name: string, browser = false): boolean {
  if (serverType !== 'local') return false
  return browser || kApprovalTools.has(name.toLowerCase())
}

/** The scope text of a tool: the compact JSON of [server id, else label, else ""; tool]. */
export function approvalScope(server: { id?: unknown; label?: unknown }, name: string, browser = false): string {
  const owner = server.id !== undefined && server.id !== null && server.id !== '' ? String(server.id) : typeof server.label === 'string' ? server.label : ''
  return JSON.stringify([owner, browser ? 'browser' : name.toLowerCase()])
}

const waiting: ApprovalRequest[] = reactive([])

/** The pending approvals of every chat session, in arrival order; `askApproval` and `resolveApproval` change them. */
export const approvalRequests: readonly ApprovalRequest[] = shallowReadonly(waiting)

interface Pending {
  request: ApprovalRequest
  decide(decision: ApprovalDecision): void
}

const pending = new Map<string, Pending>()
let store: PermissionStore | undefined
let writes: Promise<unknown> = Promise.resolve()

/** Sets where the session records live (the chat's conversation in the page). */
export function setPermissionStore(next: PermissionStore | undefined): void {
  store = next
}

let defaultStore: (() => Promise<PermissionStore>) | undefined

/**
 * Sets where the session records live when no store was set: the relay names the chat's record
 * store, which sits above this module.
 */
export function setDefaultPermissionStore(load: () => Promise<PermissionStore>): void {
  defaultStore = load
}

async function permissionStore(): Promise<PermissionStore> {
  if (store) return store
  if (!defaultStore) throw new Error('no permission store')
  return await defaultStore()
}

/** The agent_permissions of a session record, in their stored form or empty. */
export function readPermissions(record: Record<string, unknown> | undefined): AgentPermissions | undefined {
  const value = record?.agent_permissions as Partial<AgentPermissions> | undefined
  if (typeof value !== 'object' || value === null) return undefined
  return {
    workspace: typeof value.workspace === 'string' ? value.workspace : '',
    allowed_tools: Array.isArray(value.allowed_tools) ? value.allowed_tools.filter((entry) => typeof entry === 'string') : [],
    calls: typeof value.calls === 'object' && value.calls !== null ? { ...value.calls } : {},
  }
}

/** Records a decision in the session's permissions; answers whether the session exists. */
function record(request: ApprovalRequest, decision: ApprovalDecision): Promise<boolean> {
  const work = writes.then(async () => {
    const permissions = await permissionStore()
    const session = await permissions.get(request.sessionId)
    if (!session) return false
    const previous = readPermissions(session)
    const same = previous?.workspace === request.workspace
    const allowed = same ? [...previous!.allowed_tools] : []
    if (decision === 'session' && !allowed.includes(request.scope)) allowed.push(request.scope)
    const calls = same ? { ...previous!.calls } : {}
    calls[request.id] = decision
    await permissions.save({ ...session, agent_permissions: { workspace: request.workspace, allowed_tools: allowed, calls } })
    return true
  })
  writes = work.catch(() => undefined)
  return work
}

function abortReason(signal: AbortSignal | undefined): unknown {
  return signal?.reason ?? new DOMException('Aborted', 'AbortError')
}

/**
 * Asks the user to approve a call; answers true to run it. Answers false without asking when
 * the session is gone, the same call is already pending, or this call id was decided before in
 * the same working directory; true without asking when the session allowed the scope (not for
 * a target outside the working directory). Otherwise the request waits in the queue for a
 * decision or 60 s ("timeout"); an abort withdraws it and rejects with the signal's reason.
 */
export async function askApproval(request: Omit<ApprovalRequest, 'deadline'>, signal?: AbortSignal): Promise<boolean> {
  if (signal?.aborted) throw abortReason(signal)
  const permissions = await permissionStore()
  const session = await permissions.get(request.sessionId)
  if (signal?.aborted) throw abortReason(signal)
  if (!session || pending.has(request.id)) return false
  const previous = readPermissions(session)
  const sameWorkspace = previous?.workspace === request.workspace
  if (sameWorkspace && previous!.calls[request.id] !== undefined) return false
  if (request.externalPath === undefined && sameWorkspace && previous!.allowed_tools.includes(request.scope)) return true

  const entry: ApprovalRequest = { ...request, deadline: Date.now() + kApprovalLimitMs }
  return new Promise<boolean>((resolve, reject) => {
    let decided = false
    const finish = () => {
      decided = true
      clearTimeout(timer)
      signal?.removeEventListener('abort', onAbort)
      pending.delete(entry.id)
      const index = waiting.findIndex((item) => item.id === entry.id)
      if (index >= 0) waiting.splice(index, 1)
    }
    const onAbort = () => {
      if (decided) return
      finish()
      reject(abortReason(signal))
    }
    const decide = (decision: ApprovalDecision) => {
      if (decided) return
      const effective = Date.now() >= entry.deadline ? 'timeout' : decision
      finish()
      record(entry, effective).then(
        (exists) => resolve(exists && (effective === 'once' || effective === 'session')),
        reject,
      )
    }
    const timer = setTimeout(() => decide('timeout'), kApprovalLimitMs)
    signal?.addEventListener('abort', onAbort, { once: true })
    pending.set(entry.id, { request: entry, decide })
    waiting.push(entry)
  })
}

/**
 * Decides the pending approval `id`; unknown ids do nothing. "session" is ignored for a target
 * outside the working directory; a decision at or after the deadline is "timeout". A "session"
 * decision also allows the other pending requests of the same session, workspace and scope.
 */
export function resolveApproval(id: string, decision: ApprovalDecision): void {
  const entry = pending.get(id)
  if (!entry) return
  const request = entry.request
  if (decision === 'session' && request.externalPath !== undefined) return
  const effective = Date.now() >= request.deadline ? 'timeout' : decision
  entry.decide(effective)
  if (effective !== 'session') return
  for (const other of [...pending.values()]) {
    const candidate = other.request
    if (candidate.externalPath !== undefined) continue
    if (candidate.sessionId === request.sessionId && candidate.workspace === request.workspace && candidate.scope === request.scope) {
      other.decide('session')
    }
  }
}

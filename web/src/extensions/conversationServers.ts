// The MCP servers a conversation offers the agent: the chat session's `mcps`, chosen by the user
// from the installed servers. A choice stores a copy of the installed record (its id names the
// server in tool-call notices and in approval scopes); a request takes the installed record's
// current state for every chosen id, so later edits (tools, credentials) reach the chat.
import type { ToolServer } from '../runtime/toolServers'
import { isPlainObject } from './mcpConfig'

/** The servers the chat session chose, as stored. */
export function chosenServers(session: Readonly<Record<string, unknown>> | undefined): ToolServer[] {
  return Array.isArray(session?.mcps) ? (session.mcps.filter(isPlainObject) as ToolServer[]) : []
}

function sameId(a: ToolServer, b: ToolServer): boolean {
  return a.id !== undefined && a.id !== null && String(a.id) === String(b.id)
}

export function isChosen(session: Readonly<Record<string, unknown>> | undefined, server: ToolServer): boolean {
  return chosenServers(session).some((entry) => sameId(entry, server))
}

/** The chosen servers with every installed one replaced by its installed record. */
export function currentServers(chosen: readonly ToolServer[], installed: readonly ToolServer[]): ToolServer[] {
  return chosen.map((entry) => installed.find((record) => sameId(record, entry)) ?? entry)
}

/** The scope texts of approvals given for tools of server `id`: the JSON pair [id, tool]. */
function scopeOfServer(scope: string, id: string): boolean {
  try {
    const pair: unknown = JSON.parse(scope)
    return Array.isArray(pair) && pair.length === 2 && pair[0] === id
  } catch {
    return false
  }
}

/**
 * The session record after choosing (`on`) or dropping `server`. Dropping a server also drops the
 * "allow in this session" approvals of its tools: chosen again later, it asks again.
 */
export function withServerChoice<T extends Record<string, unknown>>(session: T, server: ToolServer, on: boolean): T {
  const others = chosenServers(session).filter((entry) => !sameId(entry, server))
  const next: Record<string, unknown> = { ...session, mcps: on ? [...others, { ...server }] : others }
  const permissions = session.agent_permissions
  if (!on && isPlainObject(permissions) && Array.isArray(permissions.allowed_tools)) {
    const id = String(server.id)
    next.agent_permissions = {
      ...permissions,
      allowed_tools: permissions.allowed_tools.filter((scope) => typeof scope !== 'string' || !scopeOfServer(scope, id)),
    }
  }
  return next as T
}

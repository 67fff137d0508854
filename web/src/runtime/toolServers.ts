// The tool servers a chat request carries, with the built-in local server appended for a
// locally executed agent turn.
import { translate } from '../i18n'
import { builtinDeclarations, type ToolDeclaration } from './agentDeclarations'
import { kLocalWorkspaceLabel } from './agentTexts'

export const kBuiltinServerId = 'builtin-local-agent'
/** The plugin that stands for cloud execution; a local turn leaves it out. */
export const kCloudPluginId = '55'

export type AgentMode = 'cloud' | 'local'

export interface ToolServer {
  id?: string | number
  type?: string
  command?: unknown
  config?: unknown
  url?: unknown
  label?: unknown
  auth_type?: unknown
  auth_key?: unknown
  custom_headers?: unknown
  tools?: unknown
  [key: string]: unknown
}

export interface ServerModel {
  is_plugin?: boolean
  is_mcp?: boolean
  [key: string]: unknown
}

/** The built-in server entry of a local turn. */
export function builtinServer(): { id: string; type: 'local'; label: string; tools: ToolDeclaration[] } {
  return { id: kBuiltinServerId, type: 'local', label: translate(kLocalWorkspaceLabel), tools: builtinDeclarations() }
}

function hasMembers(value: unknown): boolean {
  return typeof value === 'object' && value !== null && Object.keys(value).length > 0
}

/**
 * The request's extensions.mcps from the chosen servers. Entries of type "plugin" are the
 * service's own plugins; "remote" and "local" entries are MCP servers; anything else is dropped.
 */
export function buildToolServers(servers: readonly ToolServer[], model: ServerModel | undefined, mode?: AgentMode): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = []
  const pluginsAllowed = model?.is_plugin === true || model?.is_mcp === true
  for (const server of servers) {
    if (mode === 'cloud' && server.type === 'local') continue
    if (server.type === 'plugin') {
      if (mode === 'local' && String(server.id) === kCloudPluginId) continue
      if (server.id === undefined || server.id === null || server.id === '' || !pluginsAllowed) continue
      const entry: Record<string, unknown> = { id: server.id }
      if (hasMembers(server.config)) entry.config = server.config
      if (Array.isArray(server.tools) && server.tools.length > 0) entry.tools = server.tools
      out.push(entry)
    } else if (server.type === 'remote' || server.type === 'local') {
      out.push({
        id: server.id,
        type: server.type,
        command: server.command,
        config: server.config,
        url: server.url,
        label: server.label,
        auth_type: server.auth_type,
        auth_key: server.auth_key,
        custom_headers: server.custom_headers,
        tools: server.tools,
      })
    }
  }
  if (mode === 'local') out.push(builtinServer())
  return out
}

// The servers a chat request offers the agent: the conversation's chosen servers and those of
// its selected skill, before `buildToolServers` shapes them.
import { buildToolServers, type AgentMode, type ServerModel, type ToolServer } from '../runtime/toolServers'
import { isPlainObject } from './mcpConfig'
import { chosenServers, currentServers } from './conversationServers'

export interface SkillLike {
  mcp_ids?: unknown
  mcps?: unknown
}

function skillServerIds(skill: SkillLike | null | undefined): Set<string> {
  const ids = new Set<string>()
  if (!skill) return ids
  if (Array.isArray(skill.mcp_ids)) for (const id of skill.mcp_ids) ids.add(String(id))
  if (Array.isArray(skill.mcps)) for (const entry of skill.mcps) if (isPlainObject(entry) && entry.id !== undefined) ids.add(String(entry.id))
  return ids
}

function keyOf(server: ToolServer): string | undefined {
  if (server.id !== undefined && server.id !== null && server.id !== '') return `id:${String(server.id)}`
  if (typeof server.url === 'string' && server.url !== '') return `url:${server.url}`
  if (typeof server.label === 'string' && server.label !== '') return `label:${server.label}`
  return undefined
}

/** Drops duplicates by id, else url, else label: the first position holds the last entry. */
export function dedupeServers(servers: readonly ToolServer[]): ToolServer[] {
  const out: ToolServer[] = []
  const at = new Map<string, number>()
  for (const server of servers) {
    const key = keyOf(server)
    const index = key === undefined ? undefined : at.get(key)
    if (index === undefined) {
      if (key !== undefined) at.set(key, out.length)
      out.push(server)
    } else out[index] = server
  }
  return out
}

/**
 * The candidates of a chat request: the chosen servers without the skill's servers that are no
 * longer installed, then the installed "remote" and "plugin" servers of the skill.
 */
export function requestServers(
  chosen: readonly ToolServer[] | undefined,
  skill: SkillLike | null | undefined,
  installed: readonly ToolServer[],
): ToolServer[] {
  const skillIds = skillServerIds(skill)
  const installedIds = new Set(installed.map((server) => String(server.id)))
  const kept = (chosen ?? []).filter((server) => !(skillIds.has(String(server.id)) && !installedIds.has(String(server.id))))
  const fromSkill = installed.filter((server) => skillIds.has(String(server.id)) && (server.type === 'remote' || server.type === 'plugin'))
  return dedupeServers([...kept, ...fromSkill])
}

/** The extensions.mcps of a chat turn of `session`: its servers and its skill's, shaped for the request. */
export function chatRequestServers(
  session: Readonly<Record<string, unknown>>,
  installed: readonly ToolServer[],
  model: ServerModel | undefined,
  mode: AgentMode | undefined,
): Record<string, unknown>[] {
  const chosen = currentServers(chosenServers(session), installed)
  const skill = isPlainObject(session.skill) ? (session.skill as SkillLike) : undefined
  return buildToolServers(requestServers(chosen, skill, installed), model, mode)
}

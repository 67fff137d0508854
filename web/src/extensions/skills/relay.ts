// The skill steps of preparing a chat request (the tool-call relay's prepare): the selected
// skill's instructions outside agent mode, and the catalogue of installed skills for a cloud
// or a local agent turn.
import { isPlainObject } from '../mcpConfig'
import type { SkillEnvironment } from './environment'
import { cloudSkillRequest, localSkillCatalogue, withSelectedSkill, type RequestFile } from './request'
import type { SkillRecord } from './store'

function selectedOf(skill: unknown): SkillRecord | undefined {
  return isPlainObject(skill) ? (skill as SkillRecord) : undefined
}

/**
 * Outside agent mode, the selected skill's instructions when `messages` lack them; nothing
 * in agent mode or without a selected skill with a package.
 */
export async function requestSkillInstructions(
  context: Record<string, unknown>,
  messages: readonly string[],
  skill: unknown,
  signal: AbortSignal | undefined,
  environment: SkillEnvironment,
): Promise<string[]> {
  const selected = selectedOf(skill)
  if (context.mode === 'agent' || !selected?.zip_fid) return []
  const all = await withSelectedSkill(messages, selected, signal, environment)
  return all.slice(messages.length)
}

/**
 * A cloud agent turn: the request's files get one mount per installed skill (earlier skill
 * mounts replaced); answers the catalogue message, if any.
 */
export async function cloudRequestSkills(
  context: Record<string, unknown>,
  skill: unknown,
  signal: AbortSignal | undefined,
  environment: SkillEnvironment,
): Promise<string[]> {
  const files = Array.isArray(context.files) ? (context.files as RequestFile[]) : []
  const request = await cloudSkillRequest(files, selectedOf(skill), signal, environment)
  context.files = request.files
  return request.message === undefined ? [] : [request.message]
}

/** A local agent turn, after the agent's tools are open: every skill prepared, and the catalogue. */
export async function localRequestSkills(
  sessionId: string,
  skill: unknown,
  signal: AbortSignal | undefined,
  environment: SkillEnvironment,
): Promise<string[]> {
  const message = await localSkillCatalogue(sessionId, selectedOf(skill), signal, environment)
  return message === undefined ? [] : [message]
}

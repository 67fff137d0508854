// Installing and uninstalling skills in the page's list.
import { readSkillArchive } from './archive'
import { fetchSkillArchive } from './download'
import { skillEnvironment, type SkillEnvironment } from './environment'
import type { SkillRecord, SkillServer } from './store'
import { abortSkillTransfers, kRemoveTimeoutMs } from './transfers'
import { kMissingArchive, kServerInstallUnavailable, kSkillRemoved } from './texts'
import { Method } from '../../bridge/methods'

export interface InstallSkillOptions {
  skill: SkillRecord
  /** false: the skill's MCP servers are not installed. */
  installDependencies?: boolean
  /** The package, when the caller has it; else it is downloaded. */
  archive?: Blob
  signal?: AbortSignal
}

/** The server's type as the MCP store reads it: "local" when absent and a command is set. */
function serverType(server: SkillServer): string {
  if (typeof server.type === 'string' && server.type !== '') return server.type
  return typeof server.command === 'string' && server.command !== '' ? 'local' : 'remote'
}

/**
 * Installs `skill`: its non-local MCP servers first (each with the user's configuration; a
 * cancelled configuration ends the install with false), then its package is read and the
 * skill put at the front of the list, replacing any listed skill with the same id. Throws the
 * package's or the download's text; nothing is stored then.
 */
export async function installSkill(
  options: InstallSkillOptions,
  environment: SkillEnvironment = skillEnvironment(),
): Promise<boolean> {
  const { skill, signal } = options
  if (options.installDependencies !== false) {
    const servers = (skill.mcps ?? []).filter((server) => serverType(server) !== 'local')
    if (servers.length > 0 && !environment.servers) throw new Error(kServerInstallUnavailable)
    for (const server of servers) {
      if (signal?.aborted) throw signal.reason
      if (!(await environment.servers!.installWithConfiguration(server, signal))) return false
    }
  }
  if (!skill.id || !skill.zip_fid || !skill.zip_furl) throw new Error(kMissingArchive)
  const file = options.archive ?? (await fetchSkillArchive(skill, signal, environment.download))
  const archive = await readSkillArchive(file)
  if (signal?.aborted) throw signal.reason
  const { store } = environment
  store.instructions[skill.zip_fid] = archive.instructions
  store.entries[skill.zip_fid] = archive.entry
  const kept = store.list.filter((listed) => listed.id !== skill.id)
  store.list.splice(0, store.list.length, { ...skill }, ...kept)
  store.save()
  return true
}

/**
 * Uninstalls `skill`: its running transfers end ("技能已移除"), its host copy is removed (in
 * the desktop web view or with the bridge connected; otherwise, or when the host fails, the
 * id waits in pendingRemovals for the next preparation), and it leaves the list.
 */
export async function uninstallSkill(
  options: { skill: SkillRecord },
  environment: SkillEnvironment = skillEnvironment(),
): Promise<void> {
  const { store, bridge } = environment
  const id = options.skill.id
  if (id) {
    abortSkillTransfers(id, new Error(kSkillRemoved))
    let removed = false
    if (environment.desktop || bridge.connected) {
      try {
        await bridge.call(Method.skillRemove, { skill_id: id }, kRemoveTimeoutMs)
        removed = true
      } catch (error) {
        console.warn('removing the skill from the host failed; retried before the next preparation', error)
      }
    }
    const at = store.pendingRemovals.indexOf(id)
    if (removed && at >= 0) store.pendingRemovals.splice(at, 1)
    if (!removed && at < 0) store.pendingRemovals.push(id)
  }
  const kept = store.list.filter((listed) => listed !== options.skill && (id === undefined || listed.id !== id))
  store.list.splice(0, store.list.length, ...kept)
  store.save()
}

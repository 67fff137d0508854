// Skills in a chat request: the selected skill's instructions outside agent mode, and the
// catalogue of installed skills for a cloud or a local agent request.
import { readSkillArchive } from './archive'
import { skillDirectoryNames } from './directories'
import { fetchSkillArchive } from './download'
import { skillEnvironment, type SkillEnvironment } from './environment'
import { parseSkillHeader } from './header'
import type { SkillRecord } from './store'
import { prepareSkill } from './transfers'
import { kInstructionsUnreadable, kMissingArchive, kResourcesNotReady, kTooManyMounts } from './texts'

export const kSkillWorkDir = '{SKILLWORKDIR}'
export const kMaxMounts = 20

export interface SkillCatalogueEntry {
  name: string
  description?: string
  assign_when?: string
  file: string
  directory: string
  selected: boolean
}

/** A file of a cloud request that the service mounts for the agent. */
export interface RequestFile {
  url?: string
  name?: string
  mount?: string
  [key: string]: unknown
}

const kCloudLines = [
  'The following catalog lists all installed Skills available for this cloud task. The backend mounts their ZIP packages and replaces {SKILLWORKDIR} with the actual container directory. ZIP mount entries are execution resources, not model attachments.',
  'Choose a Skill when explicitly requested or when its description materially matches the task. Read the listed SKILL.md before using it, then read referenced resources only as needed. Resolve relative resource paths against the directory containing SKILL.md. Do not assume every skill applies or read all skill bodies in advance.',
  'Run tools only as needed for the user-authorized task using the tools actually provided. A selected Skill is explicitly requested. Missing dependencies or tools must be reported; do not invent tools or assume the server enables a Skill MCP automatically.',
]

const kLocalLines = [
  'The following catalog lists all installed Skills. Each Skill has a name, description, optional assignment guidance, and an absolute SKILL.md path. The catalog is not the Skill body.',
  'Use a Skill when the user names it or when its stated purpose materially fits the task. Do not select a Skill only because a keyword matches. Read its SKILL.md before applying it, then read referenced resources only as needed. Resolve relative paths against the directory containing that SKILL.md.',
  'Skill resources are stored outside cwd in the application execution cache. Use bash_exec to read the listed SKILL.md, inspect support files, and run tools using their absolute paths. The normal workspace file tools remain confined to cwd. Run tools only as required by the user-authorized task and through the existing Bash permission workflow; preparing resources does not execute tools or grant additional permissions.',
  'A selected Skill is explicitly requested by the user. For any Skill, use only the tools actually provided in this request. If a required MCP is unavailable, explain what is missing; do not invent tools or bypass disabled features. Missing files or failed reads must be reported instead of claiming the Skill was followed.',
]

/** The system message of a non-empty catalogue. */
export function skillCatalogueMessage(mode: 'cloud' | 'local', catalogue: readonly SkillCatalogueEntry[]): string {
  return [
    '<skills_instructions>',
    ...(mode === 'cloud' ? kCloudLines : kLocalLines),
    JSON.stringify(catalogue, null, 4),
    '</skills_instructions>',
  ].join('\n')
}

type InstalledSkill = SkillRecord & { id: string; zip_fid: string }

function installedSkills(list: readonly SkillRecord[]): InstalledSkill[] {
  return list.filter((skill): skill is InstalledSkill => !!skill.id && !!skill.zip_fid)
}

/** The stored instructions and entry of `skill`, downloaded, read and stored when missing. */
async function storedPackage(skill: SkillRecord & { zip_fid: string }, signal: AbortSignal | undefined, environment: SkillEnvironment) {
  const { store } = environment
  let instructions = store.instructions[skill.zip_fid]
  let entry = store.entries[skill.zip_fid]
  if (instructions === undefined || entry === undefined) {
    const archive = await readSkillArchive(await fetchSkillArchive(skill, signal, environment.download))
    instructions = archive.instructions
    entry = archive.entry
    store.instructions[skill.zip_fid] = instructions
    store.entries[skill.zip_fid] = entry
    store.save()
  }
  return { instructions, entry }
}

function catalogueEntry(skill: SkillRecord, instructions: string, selected: SkillRecord | undefined) {
  const header = parseSkillHeader(instructions, '')
  return {
    name: header.name || skill.title || 'Skill',
    description: header.description ?? skill.desc,
    assign_when: header.assign_when,
    selected: !!selected?.id && selected.id === skill.id,
  }
}

/**
 * Outside agent mode: the system messages with the selected skill's instructions added
 * (downloaded and stored when missing) unless they are there already.
 */
export async function withSelectedSkill(
  systemMessages: readonly string[],
  selected: SkillRecord | undefined,
  signal?: AbortSignal,
  environment: SkillEnvironment = skillEnvironment(),
): Promise<string[]> {
  const messages = [...systemMessages]
  if (!selected?.zip_fid) return messages
  const { instructions } = await storedPackage(selected as SkillRecord & { zip_fid: string }, signal, environment)
  if (!messages.includes(instructions)) messages.push(instructions)
  return messages
}

/**
 * A cloud agent request's skills: the request files with every earlier skill mount replaced by
 * one mount per installed skill, and the catalogue message (undefined without skills).
 */
export async function cloudSkillRequest(
  files: readonly RequestFile[],
  selected: SkillRecord | undefined,
  signal?: AbortSignal,
  environment: SkillEnvironment = skillEnvironment(),
): Promise<{ files: RequestFile[]; message: string | undefined }> {
  const skills = installedSkills(environment.store.list)
  if (skills.length > kMaxMounts) throw new Error(kTooManyMounts)
  const names = skillDirectoryNames(environment.store.list)
  const mounts: RequestFile[] = []
  const catalogue: SkillCatalogueEntry[] = []
  for (const skill of skills) {
    const { instructions, entry } = await storedPackage(skill, signal, environment)
    if (!skill.zip_furl) throw new Error(kMissingArchive)
    const mount = `${kSkillWorkDir}/${names.get(skill.id)}`
    const described = catalogueEntry(skill, instructions, selected)
    const folder = entry.includes('/') ? entry.slice(0, entry.lastIndexOf('/')) : ''
    mounts.push({ url: skill.zip_furl, name: described.name, mount })
    catalogue.push({
      name: described.name,
      description: described.description,
      assign_when: described.assign_when,
      file: `${mount}/${entry}`,
      directory: folder === '' ? mount : `${mount}/${folder}`,
      selected: described.selected,
    })
  }
  const kept = files.filter((file) => !(typeof file.mount === 'string' && file.mount.startsWith(`${kSkillWorkDir}/`)))
  return { files: [...kept, ...mounts], message: catalogue.length > 0 ? skillCatalogueMessage('cloud', catalogue) : undefined }
}

/**
 * A local agent request's skills, after the agent's tools are open: every installed skill
 * prepared on the host in list order, and the catalogue message with the host's absolute
 * paths (undefined without skills).
 */
export async function localSkillCatalogue(
  chatSessionId: string,
  selected: SkillRecord | undefined,
  signal?: AbortSignal,
  environment: SkillEnvironment = skillEnvironment(),
): Promise<string | undefined> {
  const { store } = environment
  const names = skillDirectoryNames(store.list)
  const catalogue: SkillCatalogueEntry[] = []
  for (const skill of installedSkills(store.list)) {
    const stored = store.instructions[skill.zip_fid]
    const prepared = await prepareSkill(skill, names.get(skill.id)!, chatSessionId, signal, stored === undefined, environment)
    if (!prepared?.ready || !prepared.entry || !prepared.directory) throw new Error(kResourcesNotReady)
    if (typeof prepared.instructions === 'string') store.instructions[skill.zip_fid] = prepared.instructions
    if (typeof prepared.archive_entry === 'string') store.entries[skill.zip_fid] = prepared.archive_entry
    if (typeof prepared.instructions === 'string' || typeof prepared.archive_entry === 'string') store.save()
    const instructions = store.instructions[skill.zip_fid]
    if (instructions === undefined) throw new Error(kInstructionsUnreadable)
    const described = catalogueEntry(skill, instructions, selected)
    catalogue.push({
      name: described.name,
      description: described.description,
      assign_when: described.assign_when,
      file: prepared.entry,
      directory: prepared.directory,
      selected: described.selected,
    })
  }
  return catalogue.length > 0 ? skillCatalogueMessage('local', catalogue) : undefined
}

// Folder names of the installed skills in the host's skills directory.
import type { SkillRecord } from './store'

const kNameLength = 50
const kIdPartLength = 40
const kDeviceName = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i

function stripEnds(text: string): string {
  return text.replace(/^\.+/, '').replace(/[. ]+$/, '').trim()
}

/** The folder name of one title, before names of other skills are considered. */
export function skillFolderName(title: string | undefined): string {
  const cleaned = stripEnds(
    (title || 'Skill')
      .normalize('NFC')
      .trim()
      .replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, '-'),
  ).trim()
  // The cut may end the name on a space or a dot, which the host refuses as a folder name.
  let name = stripEnds(Array.from(cleaned).slice(0, kNameLength).join(''))
  if (name === '') name = 'Skill'
  return kDeviceName.test(name) ? `_${name}` : name
}

function idPart(id: string): string {
  const part = id.replace(/[^A-Za-z0-9_-]/g, '-').slice(0, kIdPartLength)
  return part === '' ? 'skill' : part
}

/**
 * The folder name of every installed skill with an id, by id. Skills are named in id order;
 * a name already taken (ignoring case) gets "-" and the id part, then "-2", "-3" and so on.
 */
export function skillDirectoryNames(list: readonly SkillRecord[]): Map<string, string> {
  const skills = list
    .filter((skill): skill is SkillRecord & { id: string } => typeof skill.id === 'string' && skill.id !== '')
    .sort((a, b) => a.id.localeCompare(b.id))
  const names = new Map<string, string>()
  const taken = new Set<string>()
  for (const skill of skills) {
    if (names.has(skill.id)) continue
    const base = skillFolderName(skill.title)
    let name = base
    if (taken.has(name.toLowerCase())) {
      const withId = `${base}-${idPart(skill.id)}`
      name = withId
      for (let n = 2; taken.has(name.toLowerCase()); n++) name = `${withId}-${n}`
    }
    taken.add(name.toLowerCase())
    names.set(skill.id, name)
  }
  return names
}

// The header of a SKILL.md: the lines between two lines of three hyphens at its start.

export interface SkillHeader {
  name: string
  description?: string
  assign_when?: string
  /** The text after the header, trimmed. */
  instructions: string
}

const kKeyLine = /^([A-Za-z_][\w-]*)\s*:\s?(.*)$/
const kBlockMarker = /^([>|])([+-]?)\s*$/

function unquote(raw: string): string {
  const value = raw.trim()
  if (value.startsWith('"')) {
    try {
      const parsed: unknown = JSON.parse(value)
      if (typeof parsed === 'string') return parsed
    } catch {
      // not JSON: falls through to the quote removal below
    }
  }
  let text = value
  if (text.startsWith('"') || text.startsWith("'")) text = text.slice(1)
  if (text.endsWith('"') || text.endsWith("'")) text = text.slice(0, -1)
  return text
}

function fallbackName(fallback: string): string {
  return fallback.replace(/\.(md|markdown)$/i, '')
}

/**
 * Reads the name, description and assignment guidance of a SKILL.md and the instructions after
 * its header. A text without a header is all instructions, named after `fallback`.
 */
export function parseSkillHeader(text: string, fallback = 'SKILL.md'): SkillHeader {
  const source = text.startsWith('\uFEFF') ? text.slice(1) : text
  const lines = source.split(/\r?\n/)
  const values: Record<string, string> = {}
  let body = source
  if (lines[0]?.trim() === '---') {
    const end = lines.findIndex((line, index) => index > 0 && line.trim() === '---')
    if (end > 0) {
      const header = lines.slice(1, end)
      for (let i = 0; i < header.length; i++) {
        const match = kKeyLine.exec(header[i] ?? '')
        if (!match) continue
        const key = match[1] ?? ''
        const rest = match[2] ?? ''
        const block = kBlockMarker.exec(rest.trim())
        if (block) {
          const collected: string[] = []
          for (let next = header[i + 1]; next !== undefined && (next.trim() === '' || /^\s/.test(next)); next = header[i + 1]) {
            collected.push(next.trim())
            i++
          }
          while (collected.length > 0 && collected[collected.length - 1] === '') collected.pop()
          values[key] = block[1] === '>' ? collected.filter((line) => line !== '').join(' ') : collected.join('\n')
        } else {
          values[key] = unquote(rest)
        }
      }
      body = lines.slice(end + 1).join('\n')
    }
  }
  const name = values.name?.trim() ? values.name.trim() : fallbackName(fallback)
  const header: SkillHeader = { name, instructions: body.trim() }
  if (values.description !== undefined) header.description = values.description
  if (values.assign_when !== undefined) header.assign_when = values.assign_when
  return header
}

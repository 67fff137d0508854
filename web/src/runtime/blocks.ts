// The block scanner of chat replies: finds the markup blocks (ai-think, boltArtifact,
// ai-tool-call …) in a reply text that may still be streaming, skipping fenced code. The chat
// view renders the segments; the tool-call relay takes the complete ai-tool-call blocks.

export const kBlockTags = [
  'ai-think',
  'ai-canvas',
  'ai-drawmind',
  'boltArtifact',
  'ai-tool-call',
  'ai-tool-result',
  'ai-tool-invoke',
  'ai-tool-deep-research',
  'ai-tool-rag-train',
  'ai-tool-rag-search',
  'ai-tool-imagex',
] as const

export type BlockTag = (typeof kBlockTags)[number]

export interface TextSegment {
  kind: 'text'
  text: string
}

export interface BlockSegment {
  kind: 'block'
  tag: BlockTag
  attributes: Record<string, string>
  content: string
  /** The closing tag was found. */
  complete: boolean
}

export type ReplySegment = TextSegment | BlockSegment

const kTagAlternation = [...kBlockTags].sort((a, b) => b.length - a.length).join('|')
const kOpenLine = new RegExp(`^ {0,3}<(${kTagAlternation})(?=[\\s>]|$)`)
const kAnyTag = new RegExp(`^\\s*<\\/?(?:${kTagAlternation})(?=[\\s>/]|$)`)
const kFenceOpen = /^ {0,3}(`{3,}|~{3,})/
const kEntity = /&(#[0-9]+|#[xX][0-9a-fA-F]+|amp|lt|gt|quot|apos|nbsp);/g
const kNamedEntities: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' }

/** Decodes the HTML entities of an attribute value. */
export function decodeEntities(value: string): string {
  return value.replace(kEntity, (whole, name: string) => {
    if (name[0] !== '#') return kNamedEntities[name] ?? whole
    const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10)
    return Number.isFinite(code) && code >= 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : whole
  })
}

function parseAttributes(text: string): Record<string, string> {
  const attributes: Record<string, string> = {}
  const pattern = /([^\s=/"'<>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    attributes[match[1]!] = decodeEntities(match[2] ?? match[3] ?? '')
  }
  return attributes
}

/** The index of the first ">" of `line` from `from` that is not inside quotes, or -1. */
function tagEnd(line: string, from: number): number {
  let quote: string | undefined
  for (let index = from; index < line.length; index += 1) {
    const char = line[index]!
    if (quote) {
      if (char === quote) quote = undefined
    } else if (char === '"' || char === "'") {
      quote = char
    } else if (char === '>') {
      return index
    }
  }
  return -1
}

interface JsonState {
  inString: boolean
  escaped: boolean
}

/**
 * Looks for `closing` in `text` from `from`; in JSON mode, closing tags inside string literals
 * do not count. Answers the index or -1, and leaves `state` at the end of what was read.
 */
function findClosing(text: string, from: number, closing: string, state: JsonState | undefined): number {
  if (!state) return text.indexOf(closing, from)
  for (let index = from; index < text.length; index += 1) {
    const char = text[index]!
    if (state.inString) {
      if (state.escaped) state.escaped = false
      else if (char === '\\') state.escaped = true
      else if (char === '"') state.inString = false
      continue
    }
    if (char === '"') state.inString = true
    else if (char === '<' && text.startsWith(closing, index)) return index
  }
  return -1
}

function trimContent(content: string): string {
  let out = content
  if (out.startsWith('\n')) out = out.slice(1)
  if (out.endsWith('\n')) out = out.slice(0, -1)
  return out
}

/** A block segment with where its content lies in the text (before trimming): [from, to). */
export interface BlockSpan {
  segment: BlockSegment
  from: number
  to: number
}

/** Splits a reply text into text and block segments. */
export function scanBlocks(text: string): ReplySegment[] {
  return scan(text)
}

/** The block segments of a reply text with where each one's content lies in it. */
export function blockSpans(text: string): BlockSpan[] {
  const spans: BlockSpan[] = []
  scan(text, spans)
  return spans
}

function scan(text: string, spans?: BlockSpan[]): ReplySegment[] {
  const segments: ReplySegment[] = []
  const pushBlock = (segment: BlockSegment, from: number, to: number) => {
    segments.push(segment)
    spans?.push({ segment, from, to })
  }
  let textStart = 0
  let fence: { char: string; count: number } | undefined
  let lineStart = 0

  const pushText = (end: number) => {
    if (end > textStart) segments.push({ kind: 'text', text: text.slice(textStart, end) })
  }

  while (lineStart <= text.length) {
    const newline = text.indexOf('\n', lineStart)
    const lineEnd = newline < 0 ? text.length : newline
    const line = text.slice(lineStart, lineEnd)
    const next = newline < 0 ? text.length + 1 : newline + 1

    if (fence) {
      const close = new RegExp(`^ {0,3}(\\${fence.char}{${fence.count},})\\s*$`)
      if (close.test(line)) fence = undefined
      lineStart = next
      continue
    }
    const fenceMatch = kFenceOpen.exec(line)
    if (fenceMatch) {
      fence = { char: fenceMatch[1]![0]!, count: fenceMatch[1]!.length }
      lineStart = next
      continue
    }
    const open = kOpenLine.exec(line)
    if (!open) {
      lineStart = next
      continue
    }

    const tag = open[1] as BlockTag
    const nameEnd = open[0].length
    const gt = tagEnd(line, nameEnd)
    pushText(lineStart)
    if (gt < 0) {
      pushBlock({ kind: 'block', tag, attributes: parseAttributes(line.slice(nameEnd)), content: '', complete: false }, text.length, text.length)
      textStart = text.length
      return segments
    }
    const attributes = parseAttributes(line.slice(nameEnd, gt))
    const contentStart = lineStart + gt + 1
    const closing = `</${tag}>`
    const toolTag = tag.startsWith('ai-tool-')
    const json = toolTag && /^\s*[[{]/.test(text.slice(contentStart)) ? { inString: false, escaped: false } : undefined

    // The first line: the rest after ">".
    let found = findClosing(text.slice(0, lineEnd), contentStart, closing, json)
    let stop = -1
    let resumeAt = -1
    let cursor = next
    while (found < 0 && cursor <= text.length) {
      const following = text.indexOf('\n', cursor)
      const followingEnd = following < 0 ? text.length : following
      const followingLine = text.slice(cursor, followingEnd)
      const outside = !json?.inString
      const trimmed = followingLine.trimStart()
      if (outside && trimmed.startsWith('</') && trimmed.length < closing.length && closing.startsWith(trimmed)) {
        stop = cursor
        resumeAt = following < 0 ? text.length + 1 : following + 1
        break
      }
      const before = json ? { ...json } : undefined
      const hit = findClosing(text.slice(0, followingEnd), cursor, closing, json)
      if (hit >= 0) {
        found = hit
        break
      }
      if (toolTag && (before === undefined || !before.inString) && kAnyTag.test(followingLine)) {
        stop = cursor
        resumeAt = cursor
        break
      }
      cursor = following < 0 ? text.length + 1 : following + 1
    }

    if (found >= 0) {
      pushBlock({ kind: 'block', tag, attributes, content: trimContent(text.slice(contentStart, found)), complete: true }, contentStart, found)
      textStart = found + closing.length
      const afterLine = text.indexOf('\n', textStart)
      lineStart = afterLine < 0 ? text.length + 1 : afterLine + 1
      continue
    }
    if (stop >= 0) {
      const end = Math.max(contentStart, stop)
      pushBlock({ kind: 'block', tag, attributes, content: trimContent(text.slice(contentStart, end)), complete: false }, contentStart, end)
      textStart = Math.min(resumeAt, text.length)
      lineStart = resumeAt
      continue
    }
    pushBlock({ kind: 'block', tag, attributes, content: trimContent(text.slice(contentStart)), complete: false }, contentStart, text.length)
    textStart = text.length
    return segments
  }
  pushText(text.length)
  return segments
}

/** The complete blocks of `tag` in `text`. */
export function completeBlocks(text: string, tag: BlockTag): BlockSegment[] {
  return scanBlocks(text).filter((segment): segment is BlockSegment => segment.kind === 'block' && segment.tag === tag && segment.complete)
}

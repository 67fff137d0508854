// Incremental parser of "boltArtifact" blocks: the text of a block grows while the reply
// streams, and each call of `parse` continues where the last one stopped. An action is
// reported when its opening tag is complete and again when its closing tag arrives; a tag cut
// by a chunk boundary waits for the next call.

import { decodeEntities } from '../../runtime/blocks'

export type ActionType = 'file' | 'shell'

export interface ParsedArtifact {
  id: string
  title: string
}

export interface ParsedAction {
  /** The action's sequence number in its block, as text ("0", "1", …). */
  id: string
  type: ActionType
  /** File actions: the attribute "filePath", else "filepath", else empty. */
  filepath: string
  content: string
}

export interface ParserCallbacks {
  onArtifactOpen?(artifact: ParsedArtifact): void
  onActionOpen?(action: ParsedAction): void
  onActionClose?(action: ParsedAction): void
  onArtifactClose?(): void
}

const kArtifactOpen = '<boltArtifact'
const kArtifactClose = '</boltArtifact>'
const kActionOpen = '<boltAction'
const kActionClose = '</boltAction>'

/** The attributes of a tag's text, read with the pattern name = "value". */
export function tagAttributes(tag: string): Record<string, string> {
  const attributes: Record<string, string> = {}
  const pattern = /([A-Za-z_][\w:.-]*)\s*=\s*"([^"]*)"/g
  for (let match = pattern.exec(tag); match; match = pattern.exec(tag)) {
    attributes[match[1]!] = decodeEntities(match[2]!)
  }
  return attributes
}

function isBlank(line: string): boolean {
  return line.trim() === ''
}

/** Removes leading and trailing blank lines and the indentation common to all other lines. */
export function dedent(text: string): string {
  const lines = text.split('\n')
  while (lines.length > 0 && isBlank(lines[0]!)) lines.shift()
  while (lines.length > 0 && isBlank(lines[lines.length - 1]!)) lines.pop()
  let common: string | undefined
  for (const line of lines) {
    if (isBlank(line)) continue
    const indent = /^[ \t]*/.exec(line)![0]
    if (common === undefined) {
      common = indent
      continue
    }
    let n = 0
    while (n < common.length && n < indent.length && common[n] === indent[n]) n++
    common = common.slice(0, n)
  }
  const width = common?.length ?? 0
  return lines.map((line) => (isBlank(line) ? line.slice(Math.min(width, line.length)) : line.slice(width))).join('\n')
}

/** The content of an action as it is run or written. */
export function actionContent(raw: string, type: ActionType): string {
  let text = raw.replace(/\r\n?/g, '\n')
  if (text.includes('<![CDATA[') && text.includes(']]>')) {
    text = text.split('<![CDATA[').join('').split(']]>').join('')
  } else {
    text = decodeEntities(text)
  }
  text = dedent(text)
  return type === 'file' ? `${text}\n` : text
}

/** True when `tail` (the end of the text) could still grow into `tag`. */
function couldBecome(tail: string, tag: string): boolean {
  return tail.length < tag.length && tag.startsWith(tail)
}

export class ArtifactParser {
  private position = 0
  private insideArtifact = false
  private finished = false
  private current: { action: ParsedAction; contentStart: number } | undefined
  private count = 0

  constructor(private readonly callbacks: ParserCallbacks = {}) {}

  /**
   * Parses `text`, the whole block so far: every call gets the text of the last call with
   * more appended. Reports every tag that became complete.
   */
  parse(text: string): void {
    while (!this.finished) {
      if (!this.insideArtifact) {
        if (!this.openArtifact(text)) return
        continue
      }
      if (this.current) {
        if (!this.closeAction(text)) return
        continue
      }
      if (!this.nextInArtifact(text)) return
    }
  }

  private openArtifact(text: string): boolean {
    for (;;) {
      const at = text.indexOf(kArtifactOpen, this.position)
      if (at < 0) {
        // Keep a possible beginning of the tag for the next call.
        this.position = Math.max(this.position, text.length - kArtifactOpen.length + 1)
        return false
      }
      const after = text[at + kArtifactOpen.length]
      if (after === undefined) {
        this.position = at
        return false
      }
      if (after !== '>' && after !== ' ') {
        this.position = at + 1
        continue
      }
      const end = text.indexOf('>', at + kArtifactOpen.length)
      if (end < 0) {
        this.position = at
        return false
      }
      const attributes = tagAttributes(text.slice(at + kArtifactOpen.length, end))
      this.callbacks.onArtifactOpen?.({ id: attributes.id ?? '', title: attributes.title ?? '' })
      this.insideArtifact = true
      this.position = end + 1
      return true
    }
  }

  private nextInArtifact(text: string): boolean {
    for (;;) {
      const lt = text.indexOf('<', this.position)
      if (lt < 0) {
        this.position = text.length
        return false
      }
      const tail = text.slice(lt)
      if (tail.startsWith(kArtifactClose)) {
        this.position = lt + kArtifactClose.length
        this.finished = true
        this.callbacks.onArtifactClose?.()
        return false
      }
      if (tail.startsWith(kActionOpen)) {
        const after = text[lt + kActionOpen.length]
        if (after === undefined) {
          this.position = lt
          return false
        }
        if (!/[\s>]/.test(after)) {
          this.position = lt + 1
          continue
        }
        const end = text.indexOf('>', lt + kActionOpen.length)
        if (end < 0) {
          this.position = lt
          return false
        }
        const attributes = tagAttributes(text.slice(lt + kActionOpen.length, end))
        const type: ActionType = attributes.type === 'file' ? 'file' : 'shell'
        const action: ParsedAction = {
          id: String(this.count++),
          type,
          filepath: type === 'file' ? (attributes.filePath ?? attributes.filepath ?? '') : '',
          content: '',
        }
        this.current = { action, contentStart: end + 1 }
        this.position = end + 1
        this.callbacks.onActionOpen?.({ ...action })
        return true
      }
      if (couldBecome(tail, kArtifactClose) || couldBecome(tail, kActionOpen)) {
        this.position = lt
        return false
      }
      this.position = lt + 1
    }
  }

  private closeAction(text: string): boolean {
    const current = this.current!
    const at = text.indexOf(kActionClose, this.position)
    if (at < 0) {
      // Search again from the last characters that may begin the closing tag.
      this.position = Math.max(current.contentStart, text.length - kActionClose.length + 1)
      return false
    }
    current.action.content = actionContent(text.slice(current.contentStart, at), current.action.type)
    this.current = undefined
    this.position = at + kActionClose.length
    this.callbacks.onActionClose?.({ ...current.action })
    return true
  }
}

/** The parser's view of a block: the opening tag, LF, the content, and the closing tag once complete. */
export function artifactText(content: string, complete: boolean): string {
  return `<boltArtifact id="xxx" title="ssd">\n${content}${complete ? '\n</boltArtifact>' : ''}`
}

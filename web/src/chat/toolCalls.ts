// The tool cards of a reply whose turn ended before its calls were reported (the user stopped
// it, it failed, or the page went away while it ran): the service never rewrites their
// notices, so the reply itself is given each call's final state, and stored so. A card would
// otherwise read "执行中" for good for a call that no longer runs.
import { blockSpans } from '../runtime/blocks'

/** A call that was stopped while it ran (or before its result was reported). */
export const kToolStopped = 'stopped'
/** A call that never ran: it waited for the user's approval when its turn ended. */
export const kToolNotRun = 'not_run'

/**
 * `text` with every notice whose status is "running" given its final state: "not_run" for a
 * call in `waiting` (its approval was still asked for), else "stopped". Notices are found as the
 * chat view finds them (blockSpans(): fenced code is skipped; one cut before its closing tag
 * counts too). Other notices, and whatever is not a notice, stay as written.
 */
export function settleToolCalls(text: string, waiting: Iterable<string> = []): string {
  if (!text.includes('<ai-tool-call')) return text
  const notRun = new Set(waiting)
  let out = ''
  let copied = 0
  for (const { segment, from, to } of blockSpans(text)) {
    if (segment.tag !== 'ai-tool-call') continue
    const body = text.slice(from, to)
    const json = body.trim()
    let notice: unknown
    try {
      notice = JSON.parse(json)
    } catch {
      continue
    }
    if (typeof notice !== 'object' || notice === null || (notice as { status?: unknown }).status !== 'running') continue
    const call = (notice as { options?: { mcp?: { call_id?: unknown } } }).options?.mcp?.call_id
    const status = typeof call === 'string' && notRun.has(call) ? kToolNotRun : kToolStopped
    const start = from + body.indexOf(json)
    out += text.slice(copied, start) + JSON.stringify({ ...notice, status })
    copied = start + json.length
  }
  return out + text.slice(copied)
}

// The tool cards of a reply whose turn ended before its calls were reported (the user stopped
// it, it failed, or the page went away while it ran): the service never rewrites their
// notices, so the reply itself is given each call's final state, and stored so. A card would
// otherwise read "执行中" for good for a call that no longer runs.

/** A call that was stopped while it ran (or before its result was reported). */
export const kToolStopped = 'stopped'
/** A call that never ran: it waited for the user's approval when its turn ended. */
export const kToolNotRun = 'not_run'

// A notice block; one left open at the end of the text (a reply cut mid-notice) counts too.
const kNotice = /(<ai-tool-call\b[^>]*>)([\s\S]*?)(<\/ai-tool-call>|$)/g

/**
 * `text` with every notice whose status is "running" given its final state: "not_run" for a
 * call in `waiting` (its approval was still asked for), else "stopped". Other notices, and
 * whatever is not a notice, stay as written.
 */
export function settleToolCalls(text: string, waiting: Iterable<string> = []): string {
  if (!text.includes('<ai-tool-call')) return text
  const notRun = new Set(waiting)
  return text.replace(kNotice, (whole, open: string, body: string, close: string) => {
    const json = body.trim()
    let notice: unknown
    try {
      notice = JSON.parse(json)
    } catch {
      return whole
    }
    if (typeof notice !== 'object' || notice === null || (notice as { status?: unknown }).status !== 'running') return whole
    const call = (notice as { options?: { mcp?: { call_id?: unknown } } }).options?.mcp?.call_id
    const status = typeof call === 'string' && notRun.has(call) ? kToolNotRun : kToolStopped
    const at = body.indexOf(json)
    return open + body.slice(0, at) + JSON.stringify({ ...notice, status }) + body.slice(at + json.length) + close
  })
}

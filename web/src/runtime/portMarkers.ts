// The in-band port markers a dev server's hook writes into a process's output:
//
//   ESC "]777;desktop-port;" <decimal port> ";" <"open" | "close"> ";" <"127.0.0.1" | "[::1]"> BEL
//
// Markers may be split across output events at any point, so the text that may still become a
// marker is held back until the next event. A body over kMaxMarkerBody bytes is never a
// marker, which bounds that held-back text whatever the process writes after a bare prefix.

export const kMarkerPrefix = '\x1b]777;desktop-port;'
export const kMaxMarkerBody = 1024

const kEsc = '\x1b'
const kBel = '\x07'
const kMarker = /\x1b\]777;desktop-port;(\d+);(open|close);(127\.0\.0\.1|\[::1\])\x07/g

export type PortState = 'open' | 'close'

export interface PortMarker {
  port: number
  state: PortState
  host: string
}

export interface ScannedOutput {
  /** The text without its complete markers and without `pending`. */
  output: string
  markers: PortMarker[]
  /** The tail that may still become a marker; to be put before the next event's text. */
  pending: string
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length
}

function bodyTooLong(body: string): boolean {
  // Each code unit takes at least one byte: only a long body needs measuring.
  return body.length > kMaxMarkerBody || (body.length * 3 > kMaxMarkerBody && utf8Length(body) > kMaxMarkerBody)
}

/** Whether `tail` (starting at an ESC) may still grow into a marker. */
function mayBecomeMarker(tail: string): boolean {
  if (tail.includes(kBel)) return false
  if (kMarkerPrefix.startsWith(tail)) return true
  return tail.startsWith(kMarkerPrefix) && !bodyTooLong(tail.slice(kMarkerPrefix.length))
}

/**
 * Cuts the complete markers out of `text` (the held-back text of the last event followed by
 * this event's text) and holds back a tail from the last ESC that may still become one.
 */
export function scanOutput(text: string): ScannedOutput {
  const markers: PortMarker[] = []
  let output = text
  if (text.includes(kMarkerPrefix)) {
    output = text.replace(kMarker, (whole: string, port: string, state: PortState, host: string) => {
      if (bodyTooLong(whole.slice(kMarkerPrefix.length, -1))) return whole
      markers.push({ port: Number(port), state, host })
      return ''
    })
  }
  let pending = ''
  const last = output.lastIndexOf(kEsc)
  if (last >= 0 && mayBecomeMarker(output.slice(last))) {
    pending = output.slice(last)
    output = output.slice(0, last)
  }
  return { output, markers, pending }
}

// The ports a runtime session serves on: the host's "port" events, the ports of the "boot"
// answer and the markers in a process's output all land here, and a listener hears each
// opening and closing once.

import type { PortState } from './portMarkers'

export type PortListener = (port: number, state: PortState, url: string) => void

export const kDefaultPortHost = '127.0.0.1'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export class RuntimePorts {
  /** Port → the host it is open on. */
  readonly active = new Map<number, string>()

  /** `changed` hears every opening and closing that changes `active`. */
  constructor(private readonly changed: PortListener) {}

  /** Applies a port opening or closing; repeats of the current state and unknown states are ignored. */
  apply(port: number, state: PortState, host = kDefaultPortHost): void {
    const current = this.active.get(port)
    if (state === 'open') {
      if (current === host) return
      this.active.set(port, host)
    } else if (state === 'close') {
      if (current === undefined) return
      this.active.delete(port)
    } else {
      return
    }
    this.changed(port, state, `http://${host}:${port}`)
  }

  /** Opens the ports a "boot" answer lists (`{ port, host? }` entries; others are skipped). */
  openListed(entries: unknown): void {
    for (const entry of Array.isArray(entries) ? entries : []) {
      if (isObject(entry) && typeof entry.port === 'number') {
        this.apply(entry.port, 'open', typeof entry.host === 'string' ? entry.host : undefined)
      }
    }
  }

  /** Applies a host "port" event; one without a numeric port or a state is ignored. */
  applyEvent(event: Record<string, unknown>): void {
    if (typeof event.port === 'number' && typeof event.state === 'string') {
      this.apply(event.port, event.state as PortState, typeof event.host === 'string' ? event.host : undefined)
    }
  }
}

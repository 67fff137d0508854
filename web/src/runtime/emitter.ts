// A typed event emitter: each event name has its own argument list, so a listener is checked
// against what the emitter sends. A listener that throws is reported and the others still run.

/** Event name → the arguments its listeners receive. */
export type EventMap = { [event: string]: unknown[] }

export type EventListener<Events extends EventMap, K extends keyof Events> = (...args: Events[K]) => void

export class Emitter<Events extends EventMap> {
  private readonly listeners = new Map<keyof Events, Set<unknown>>()

  /** `label` names the emitter in the report of a failed listener. */
  constructor(private readonly label: string) {}

  /** Adds a listener of `event`; answers the function that removes it. */
  on<K extends keyof Events>(event: K, listener: EventListener<Events, K>): () => void {
    let set = this.listeners.get(event)
    if (!set) this.listeners.set(event, (set = new Set()))
    set.add(listener)
    return () => this.off(event, listener)
  }

  off<K extends keyof Events>(event: K, listener: EventListener<Events, K>): void {
    this.listeners.get(event)?.delete(listener)
  }

  emit<K extends keyof Events>(event: K, ...args: Events[K]): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        ;(listener as EventListener<Events, K>)(...args)
      } catch (error) {
        console.error(`${this.label} "${String(event)}" listener failed`, error)
      }
    }
  }

  /** Removes every listener. */
  clear(): void {
    this.listeners.clear()
  }
}

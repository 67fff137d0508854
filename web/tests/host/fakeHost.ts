import type { Callback, QvxInternals } from '../../src/host/internals'

export interface Call {
  cmd: string
  args: unknown
}

type Handler = (args: any) => unknown

/**
 * A stand-in for the host's shim: records every invoke and answers from per-command
 * handlers; a handler that throws rejects the call with the thrown value.
 */
export class FakeHost implements QvxInternals {
  calls: Call[] = []
  callbacks = new Map<number, Callback>()
  handlers = new Map<string, Handler>()
  private nextId = 1

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler)
    return this
  }

  invoke(cmd: string, args?: unknown): Promise<unknown> {
    this.calls.push({ cmd, args })
    const handler = this.handlers.get(cmd)
    if (!handler) return Promise.reject(`no handler for ${cmd}`)
    try {
      return Promise.resolve(handler(args))
    } catch (error) {
      return Promise.reject(error)
    }
  }

  transformCallback(fn: Callback): number {
    const id = this.nextId++
    this.callbacks.set(id, fn)
    return id
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id)
  }

  runCallback(id: number, payload: unknown): void {
    this.callbacks.get(id)?.(payload)
  }

  commands(): string[] {
    return this.calls.map((call) => call.cmd)
  }

  install(): this {
    ;(globalThis as any).__QVX_INTERNALS__ = this
    return this
  }

  static uninstall(): void {
    delete (globalThis as any).__QVX_INTERNALS__
  }
}

/** Flushes pending promise jobs and timers of zero delay. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0))
}

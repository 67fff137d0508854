import { Command } from './commandTable'
import type { DesktopCallName, NativeCallAnswer, NativeCallData } from './desktopCalls'
import { internals, type Callback } from './internals'

export const kInvalidBinary = '原生接口返回了无效的二进制数据'

/**
 * Calls host command `cmd`. Rejects with the host's error text (a string). `args` is an object
 * of named arguments, or bytes for a command that takes a raw body.
 */
export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> | ArrayBuffer | Uint8Array | number[] = {},
  options?: Record<string, unknown>,
): Promise<T> {
  try {
    return internals().invoke(cmd, args, options) as Promise<T>
  } catch (error) {
    return Promise.reject(error)
  }
}

/** Runs the named desktop operation of the main window (desktopCalls.ts) with what it reads. */
export function desktopCall<N extends DesktopCallName>(name: N, ...data: NativeCallData<N>): Promise<NativeCallAnswer<N>> {
  return invoke(Command.desktopCall, { name, data: data[0] ?? {} })
}

/**
 * The bytes of a binary answer: an ArrayBuffer as it is, a view copied into a buffer of
 * exactly its bytes, an array of integers 0..255 as those bytes. Throws kInvalidBinary
 * otherwise. A buffer made in another realm (a frame's) counts as a buffer.
 */
export function toArrayBuffer(value: unknown): ArrayBuffer {
  if (Object.prototype.toString.call(value) === '[object ArrayBuffer]') return value as ArrayBuffer
  if (ArrayBuffer.isView(value)) {
    const copy = new Uint8Array(value.byteLength)
    copy.set(new Uint8Array(value.buffer, value.byteOffset, value.byteLength))
    return copy.buffer
  }
  if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return Uint8Array.from(value as number[]).buffer
  }
  throw kInvalidBinary
}

interface ChannelItem<T> {
  index: number
  message?: T
  end?: boolean
}

function rethrowLater(error: unknown): void {
  setTimeout(() => {
    throw error
  }, 0)
}

/**
 * A stream of messages from the host. Passed as a command argument it serialises to
 * "__CHANNEL__:<id>". Messages reach `onmessage` in index order whatever order they arrive
 * in; after the end mark the callback registration is removed. An exception thrown by
 * `onmessage` is rethrown asynchronously and does not stop the channel.
 */
export class IpcChannel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void
  private next = 0
  private readonly held = new Map<number, ChannelItem<T>>()
  private closed = false

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage
    this.id = internals().transformCallback((payload) => this.receive(payload as ChannelItem<T>))
  }

  /** True once the end mark was delivered. */
  get ended(): boolean {
    return this.closed
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`
  }

  private receive(item: ChannelItem<T>): void {
    if (this.closed || !item || typeof item.index !== 'number' || item.index < this.next) return
    this.held.set(item.index, item)
    for (let current = this.held.get(this.next); current; current = this.held.get(this.next)) {
      this.held.delete(this.next)
      if (current.end) {
        this.closed = true
        this.held.clear()
        internals().unregisterCallback(this.id)
        return
      }
      this.next += 1
      try {
        this.onmessage(current.message as T)
      } catch (error) {
        rethrowLater(error)
      }
    }
  }
}

export interface HostEvent<T = unknown> {
  event: string
  id: number
  payload: T
}

/**
 * Listens to host event `event`. Resolves to the unsubscribe function, which removes the
 * handler in the page and then tells the host.
 */
export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: HostEvent<T>) => void,
): Promise<() => Promise<void>> {
  const shim = internals()
  const handlerId = shim.transformCallback(handler as Callback)
  let eventId: number
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId })
  } catch (error) {
    shim.unregisterCallback(handlerId)
    throw error
  }
  return async () => {
    shim.unregisterCallback(handlerId)
    await invoke('plugin:event|unlisten', { event, eventId })
  }
}

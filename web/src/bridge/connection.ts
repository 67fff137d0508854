// One WebSocket to the bridge, from its hello to its end: the handshake with its time limit,
// the keep-alive, and the calls sent on it until their replies come.

import { translate } from '../i18n'
import { byteReplyHead, helloFrame, readByteList, readFrame, requestFrame } from './frames'
import { Method, type MethodName } from './methods'
import { kCallTimedOut, kConnectFailed, kVersionMismatch } from './texts'

export const kConnectTimeoutMs = 6_000
export const kHeartbeatMs = 25_000
export const kDefaultCallTimeoutMs = 30_000
export const kDirectoryChangeTimeoutMs = 600_000

// Longest delay a timer can hold; larger values would fire at once.
const kMaxTimerMs = 2_147_483_647
const kOpen = 1

/** A failed bridge call: the bridge's text, with `code` set from the reply's "errorCode". */
export class BridgeError extends Error {
  code?: string

  constructor(message: string, code?: string) {
    super(message)
    this.name = 'BridgeError'
    if (code !== undefined) this.code = code
  }
}

export interface WebSocketLike {
  readonly readyState: number
  send(data: string): void
  close(): void
  addEventListener(type: 'open' | 'message' | 'error' | 'close', listener: (event: { data?: unknown }) => void): void
}

export type WebSocketFactory = new (url: string) => WebSocketLike

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(handle: unknown): void
}

export const systemClock: Clock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
}

/** The time-out a call of `method` gets when its caller names none. */
export function defaultCallTimeout(method: string): number {
  return method === Method.projectDirectoryChange ? kDirectoryChangeTimeoutMs : kDefaultCallTimeoutMs
}

/** How a connection is opened and kept. */
export interface ConnectionSettings {
  url: string
  WebSocket: WebSocketFactory | undefined
  clock: Clock
  connectTimeoutMs: number
  heartbeatMs: number
  randomId: () => string
}

/** What a connection tells the client that opened it; called on the page's thread, in order. */
export interface ConnectionOwner {
  /** The handshake ended with "ready": calls may be sent on `connection`. */
  ready(connection: Connection): void
  /**
   * The attempt failed (`wasReady` false) or the ready connection was lost (true), with the
   * text every waiting call got. Called once per connection, after those calls failed.
   */
  lost(connection: Connection, error: BridgeError, wasReady: boolean): void
  /** An event frame of runtime session `session`. */
  event(session: string, event: unknown): void
}

/** One call as the connection sends it. */
export interface CallRequest {
  id: string
  method: MethodName
  params: unknown
  timeoutMs: number
  signal?: AbortSignal
  /** The caller takes a reply that is a list of byte values as a Uint8Array. */
  byteList: boolean
  /** Runs when the call ends without a reply: its time ran out or `signal` fired. */
  unanswered?: () => void
}

interface PendingCall {
  resolve(value: unknown): void
  reject(error: unknown): void
  timer: unknown
  dispose(): void
  byteList: boolean
}

type State = 'idle' | 'opening' | 'ready' | 'ended'

function abortError(): DOMException {
  return new DOMException('Aborted', 'AbortError')
}

export class Connection {
  /** Resolves on "ready"; rejects with the failure's text when the attempt fails before. */
  readonly opened: Promise<void>
  private resolveOpened!: () => void
  private rejectOpened!: (error: Error) => void
  private state: State = 'idle'
  private socket: WebSocketLike | undefined
  private timer: unknown
  private heartbeat: unknown
  private errorText = kConnectFailed
  private readonly calls = new Map<string, PendingCall>()

  constructor(
    private readonly settings: ConnectionSettings,
    private readonly owner: ConnectionOwner,
  ) {
    this.opened = new Promise<void>((resolve, reject) => {
      this.resolveOpened = resolve
      this.rejectOpened = reject
    })
  }

  /** True while the handshake has finished and the socket is open. */
  get ready(): boolean {
    return this.state === 'ready' && this.socket?.readyState === kOpen
  }

  /** True while the socket is open, handshake or not. */
  get open(): boolean {
    return this.socket !== undefined && this.socket.readyState === kOpen
  }

  /** Opens the socket and sends the hello; once only. Failures reach `opened` and the owner. */
  start(): void {
    if (this.state !== 'idle') return
    this.state = 'opening'
    const { clock, connectTimeoutMs, url, WebSocket } = this.settings
    this.timer = clock.setTimeout(() => this.end(), connectTimeoutMs)
    try {
      if (!WebSocket) throw new Error('WebSocket is not available')
      const socket = new WebSocket(url)
      this.socket = socket
      socket.addEventListener('open', () => this.sendHello())
      socket.addEventListener('message', (event) => this.receive(event.data))
      socket.addEventListener('error', () => this.end())
      socket.addEventListener('close', () => this.fail())
    } catch {
      this.fail()
    }
  }

  /**
   * Sends `request` and resolves with the reply's "result". Fails with the bridge's error text
   * (and `code`), with the time-out text after `timeoutMs`, with an AbortError when the signal
   * fires, with what the socket's send threw, or with the connection's text when it is lost.
   */
  call(request: CallRequest): Promise<unknown> {
    const { id, signal } = request
    const { clock } = this.settings
    return new Promise<unknown>((resolve, reject) => {
      const onAbort = () => {
        const entry = this.calls.get(id)
        if (!entry) return
        clock.clearTimeout(entry.timer)
        this.calls.delete(id)
        request.unanswered?.()
        reject(abortError())
      }
      const dispose = () => signal?.removeEventListener('abort', onAbort)
      const timer = clock.setTimeout(
        () => {
          if (!this.calls.delete(id)) return
          dispose()
          request.unanswered?.()
          reject(new BridgeError(translate(kCallTimedOut)))
        },
        Math.min(Math.max(request.timeoutMs, 0), kMaxTimerMs),
      )
      try {
        if (!this.socket) throw new BridgeError(kConnectFailed)
        this.calls.set(id, { resolve, reject, timer, dispose, byteList: request.byteList })
        signal?.addEventListener('abort', onAbort, { once: true })
        this.socket.send(requestFrame(id, request.method, request.params))
      } catch (error) {
        clock.clearTimeout(timer)
        dispose()
        this.calls.delete(id)
        reject(error)
      }
    })
  }

  /** Sends `text` as it is, for a frame that expects no reply; throws what the socket throws. */
  send(text: string): void {
    this.socket?.send(text)
  }

  /** Closes the socket; the connection then ends as on any loss. */
  close(): void {
    try {
      this.socket?.close()
    } catch {
      // Already closed.
    }
  }

  private sendHello(): void {
    if (this.state === 'ended') return
    try {
      this.socket?.send(helloFrame())
    } catch {
      this.end()
    }
  }

  /** Fails the connection and closes its socket. */
  private end(): void {
    this.fail()
    this.close()
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return
    if (this.takeBytes(data)) return
    const frame = readFrame(data)
    if (!frame) return
    switch (frame.type) {
      case 'rejected':
        this.errorText = frame.error ?? kVersionMismatch
        this.end()
        return
      case 'ready':
        this.becomeReady()
        return
      case 'event':
        this.owner.event(frame.session, frame.event)
        return
      case 'reply': {
        const entry = this.settle(frame.id)
        if (!entry) return
        if (frame.error !== undefined) entry.reject(new BridgeError(frame.error, frame.errorCode))
        else entry.resolve(frame.result)
      }
    }
  }

  /** A file's bytes, for a caller that asked for them as bytes: true when `text` was that reply. */
  private takeBytes(text: string): boolean {
    const head = byteReplyHead(text)
    if (!head) return false
    const entry = this.calls.get(head.id)
    const bytes = entry?.byteList ? readByteList(text, head.at) : null
    if (!bytes) return false
    this.settle(head.id)?.resolve(bytes)
    return true
  }

  /** Removes the waiting call `id` with its timer and abort listener; undefined when none waits. */
  private settle(id: string): PendingCall | undefined {
    const entry = this.calls.get(id)
    if (!entry) return undefined
    this.settings.clock.clearTimeout(entry.timer)
    entry.dispose()
    this.calls.delete(id)
    return entry
  }

  private becomeReady(): void {
    if (this.state !== 'opening') return
    this.state = 'ready'
    const { clock, heartbeatMs } = this.settings
    clock.clearTimeout(this.timer)
    this.owner.ready(this)
    this.heartbeat = clock.setInterval(() => this.ping(), heartbeatMs)
    this.resolveOpened()
  }

  private ping(): void {
    if (!this.ready) return
    const request: CallRequest = { id: this.settings.randomId(), method: Method.ping, params: {}, timeoutMs: defaultCallTimeout(Method.ping), byteList: false }
    this.call(request).catch(() => this.end())
  }

  private fail(): void {
    if (this.state === 'ended') return
    const wasReady = this.state === 'ready'
    this.state = 'ended'
    const { clock } = this.settings
    clock.clearTimeout(this.timer)
    if (this.heartbeat !== undefined) {
      clock.clearInterval(this.heartbeat)
      this.heartbeat = undefined
    }
    const error = new BridgeError(this.errorText)
    this.rejectOpened(error)
    // Only a ready connection has sent calls.
    for (const id of [...this.calls.keys()]) this.settle(id)?.reject(error)
    this.owner.lost(this, error, wasReady)
  }
}

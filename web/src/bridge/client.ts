// The page's end of the local bridge: one WebSocket per top window, shared by every frame.

import { translate } from '../i18n'
import { Method, type BridgeCaller, type CallOptions, type MethodAnswer, type MethodName, type MethodRequest } from './methods'
import { kCallTimedOut, kConnectFailed, kNotInitialized, kVersionMismatch } from './texts'

export type { CallOptions } from './methods'

export const kDefaultBridgeUrl = 'ws://127.0.0.1:17860/v1'
export const kConnectTimeoutMs = 6_000
export const kHeartbeatMs = 25_000
export const kDefaultCallTimeoutMs = 30_000
export const kDirectoryChangeTimeoutMs = 600_000
export const kSessionCloseTimeoutMs = 15_000

// Longest delay a timer can hold; larger values would fire at once.
const kMaxTimerMs = 2_147_483_647
const kOpen = 1

export interface BridgeConfiguration {
  url: string
  apiUrl?: string
}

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

const systemClock: Clock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
}

export interface BridgeClientOptions {
  /** WebSocket implementation; the window's own by default. */
  WebSocket?: WebSocketFactory
  clock?: Clock
  connectTimeoutMs?: number
  heartbeatMs?: number
  randomId?: () => string
}

/** A window as far as the client looks at it; frames of other origins may throw on access. */
export interface OwnerWindow {
  readonly closed?: boolean
  readonly document?: unknown
  readonly frameElement?: { readonly isConnected?: boolean } | null
}

export interface BridgeHost extends OwnerWindow {
  __QVX_BRIDGE_CONFIG__?: unknown
  __QVX_BRIDGE_CLIENT__?: BridgeClient
  __QVX_NODE_RUNTIMES__?: unknown
  WebSocket?: WebSocketFactory
  MutationObserver?: typeof MutationObserver
}

export type EventListener = (event: unknown) => void
export type DisconnectListener = (error: Error) => void
export type ConnectionListener = (connected: boolean) => void

interface PendingRequest {
  resolve(value: unknown): void
  reject(error: unknown): void
  timer: unknown
  dispose(): void
  socket: WebSocketLike
  /** The caller expects a list of byte values (see `CallOptions.byteList`). */
  byteList?: boolean
}

const kReplyHead = '{"id":"'
const kResultHead = '","result":['
const kDigit0 = 48
const kComma = 44
const kBracketClose = 93
const kBraceClose = 125

/**
 * The frame {"id":"<id>","result":[<bytes>]} as the bridge writes it (no white space, an id
 * without escapes): the id, and the offset of the list's first value; null for any other text.
 */
export function byteReplyHead(text: string): { id: string; at: number } | null {
  if (!text.startsWith(kReplyHead)) return null
  const end = text.indexOf('"', kReplyHead.length)
  if (end < 0) return null
  const id = text.slice(kReplyHead.length, end)
  if (id.includes('\\')) return null
  if (!text.startsWith(kResultHead, end)) return null
  return { id, at: end + kResultHead.length }
}

/**
 * The byte values of the list that begins at `at` and closes the frame ("]}" and nothing
 * after), when every value is written as JSON writes an integer from 0 to 255 (no sign,
 * fraction, exponent, leading zero or white space); null otherwise, and the frame is then read
 * as JSON as any other.
 */
export function readByteList(text: string, at: number): Uint8Array | null {
  const length = text.length
  if (length - at < 2 || text.charCodeAt(length - 1) !== kBraceClose || text.charCodeAt(length - 2) !== kBracketClose) return null
  const end = length - 2
  if (end === at) return new Uint8Array(0)
  // At most one value per two characters.
  const out = new Uint8Array((end - at + 1) >> 1)
  let count = 0
  let i = at
  for (;;) {
    let c = text.charCodeAt(i) - kDigit0
    if (c < 0 || c > 9) return null
    let value = c
    i++
    if (value !== 0) {
      while (i < end) {
        c = text.charCodeAt(i) - kDigit0
        if (c < 0 || c > 9) break
        value = value * 10 + c
        if (value > 255) return null
        i++
      }
    }
    out[count++] = value
    if (i === end) break
    if (text.charCodeAt(i) !== kComma) return null
    i++
    if (i === end) return null
  }
  return out.subarray(0, count)
}

export interface SessionSubscription {
  owner: OwnerWindow
  document: unknown
  listener: EventListener
  onDisconnect: DisconnectListener
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The bridge configuration the host set on `host`, or the default address. */
export function readConfiguration(host: unknown): BridgeConfiguration {
  let raw: unknown
  try {
    raw = (host as BridgeHost | undefined)?.__QVX_BRIDGE_CONFIG__
  } catch {
    raw = undefined
  }
  if (!isObject(raw)) return { url: kDefaultBridgeUrl }
  const configuration: BridgeConfiguration = {
    url: typeof raw.url === 'string' && raw.url !== '' ? raw.url : kDefaultBridgeUrl,
  }
  if (typeof raw.apiUrl === 'string' && raw.apiUrl !== '') configuration.apiUrl = raw.apiUrl
  return configuration
}

/** The time-out a call of `method` gets when its caller names none. */
export function defaultCallTimeout(method: string): number {
  return method === Method.projectDirectoryChange ? kDirectoryChangeTimeoutMs : kDefaultCallTimeoutMs
}

function abortError(): DOMException {
  return new DOMException('Aborted', 'AbortError')
}

function report(what: string, error: unknown): void {
  console.error(what, error)
}

export class BridgeClient implements BridgeCaller {
  readonly host: BridgeHost
  readonly configuration: BridgeConfiguration
  private socket: WebSocketLike | undefined
  private connecting: Promise<void> | undefined
  private heartbeat: unknown
  private readonly pending = new Map<string, PendingRequest>()
  private readonly sessions = new Map<string, SessionSubscription>()
  private readonly closing = new Map<string, Promise<void>>()
  private readonly connectionListeners = new Set<ConnectionListener>()
  private observer: MutationObserver | undefined
  private readonly WebSocketImpl: WebSocketFactory | undefined
  private readonly clock: Clock
  private readonly connectTimeoutMs: number
  private readonly heartbeatMs: number
  private readonly randomId: () => string

  constructor(host: BridgeHost, options: BridgeClientOptions = {}) {
    this.host = host
    this.configuration = readConfiguration(host)
    this.WebSocketImpl = options.WebSocket ?? host.WebSocket ?? (globalThis.WebSocket as WebSocketFactory | undefined)
    this.clock = options.clock ?? systemClock
    this.connectTimeoutMs = options.connectTimeoutMs ?? kConnectTimeoutMs
    this.heartbeatMs = options.heartbeatMs ?? kHeartbeatMs
    this.randomId = options.randomId ?? (() => globalThis.crypto.randomUUID())
  }

  /** True while the socket of a ready connection is open; false during the handshake. */
  get connected(): boolean {
    return this.socket !== undefined && this.socket.readyState === kOpen
  }

  /**
   * Resolves once a ready connection exists: at once when one is open, else with the attempt in
   * flight, else with a new attempt. Fails with the attempt's text.
   */
  connect(): Promise<void> {
    if (this.connected) return Promise.resolve()
    if (this.connecting) return this.connecting
    return this.attempt()
  }

  ensureConnected(): Promise<void> {
    return this.connect()
  }

  /**
   * Calls `listener` at once with `connected`, then with true whenever a connection becomes
   * ready and with `connected` whenever an attempt fails or a connection is lost.
   */
  subscribeConnection(listener: ConnectionListener): () => void {
    this.connectionListeners.add(listener)
    try {
      listener(this.connected)
    } catch (error) {
      report('bridge connection listener failed', error)
    }
    return () => {
      this.connectionListeners.delete(listener)
    }
  }

  /** A client of the same bridge with a connection of its own (none is opened until it connects). */
  sibling(): BridgeClient {
    return new BridgeClient(this.host, {
      WebSocket: this.WebSocketImpl,
      clock: this.clock,
      connectTimeoutMs: this.connectTimeoutMs,
      heartbeatMs: this.heartbeatMs,
      randomId: this.randomId,
    })
  }

  /** Closes the ready connection, if any; its calls in flight fail as on any lost connection. */
  disconnect(): void {
    try {
      this.socket?.close()
    } catch {
      // Already closed.
    }
  }

  /**
   * Sends one request and resolves with the reply's "result". Fails with the bridge's error text
   * (and `code`), with the time-out text after `timeoutMs`, or with an AbortError when `signal`
   * fires. Nothing is ever retried.
   */
  async call<M extends MethodName>(
    method: M,
    params: MethodRequest<M>,
    timeoutMs: number = defaultCallTimeout(method),
    signal?: AbortSignal,
    options: CallOptions = {},
  ): Promise<MethodAnswer<M>> {
    await this.connect()
    if (signal?.aborted) throw signal.reason
    const id = this.randomId()
    const socket = this.socket
    return new Promise<MethodAnswer<M>>((resolve, reject) => {
      const onAbort = () => {
        const entry = this.pending.get(id)
        if (!entry) return
        this.clock.clearTimeout(entry.timer)
        this.pending.delete(id)
        this.cancelDirectoryAccess(method, id)
        reject(abortError())
      }
      const dispose = () => signal?.removeEventListener('abort', onAbort)
      const timer = this.clock.setTimeout(
        () => {
          if (!this.pending.delete(id)) return
          dispose()
          this.cancelDirectoryAccess(method, id)
          reject(new BridgeError(translate(kCallTimedOut)))
        },
        Math.min(Math.max(timeoutMs, 0), kMaxTimerMs),
      )
      try {
        if (!socket) throw new BridgeError(kConnectFailed)
        this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject, timer, dispose, socket, byteList: options.byteList === true })
        signal?.addEventListener('abort', onAbort, { once: true })
        socket.send(JSON.stringify({ id, method, params: params ?? {} }))
      } catch (error) {
        this.clock.clearTimeout(timer)
        dispose()
        this.pending.delete(id)
        reject(error)
      }
    })
  }

  /**
   * Routes the event frames of session `id` to `listener` while `owner` stays active; tells
   * `onDisconnect` when a ready connection is lost. Replaces an earlier subscription of `id`.
   */
  subscribe(id: string, listener: EventListener, onDisconnect: DisconnectListener, owner: OwnerWindow = globalThis as OwnerWindow): () => void {
    let document: unknown
    try {
      document = owner.document
    } catch {
      document = undefined
    }
    const subscription: SessionSubscription = { owner, document, listener, onDisconnect }
    this.sessions.set(id, subscription)
    this.observeSessions()
    return () => {
      if (this.sessions.get(id) === subscription) this.sessions.delete(id)
    }
  }

  /**
   * Ends runtime session `id` on the host and forgets it. Concurrent closes of one id share one
   * request; while disconnected nothing is sent.
   */
  closeSession(id: string): Promise<void> {
    this.sessions.delete(id)
    const inFlight = this.closing.get(id)
    if (inFlight) return inFlight
    if (!this.connected) {
      this.forgetSession(id)
      return Promise.resolve()
    }
    const closing = this.call(Method.runtime, { action: 'close', data: { session: id } }, kSessionCloseTimeoutMs).then(
      () => {
        this.closing.delete(id)
        this.forgetSession(id)
      },
      (error: unknown) => {
        this.closing.delete(id)
        this.forgetSession(id)
        throw error
      },
    )
    this.closing.set(id, closing)
    return closing
  }

  /** Removes every entry of the top window's runtime registry that belongs to session `id`. */
  forgetSession(id: string): void {
    let registry: unknown
    try {
      registry = this.host.__QVX_NODE_RUNTIMES__
    } catch {
      return
    }
    // The registry may come from a frame's realm, where `instanceof Map` does not hold.
    if (Object.prototype.toString.call(registry) !== '[object Map]') return
    for (const [key, value] of [...(registry as Map<unknown, unknown>).entries()]) {
      if (isObject(value) && value.session === id) (registry as Map<unknown, unknown>).delete(key)
    }
  }

  /**
   * True while the subscribing window is open, still shows the document it subscribed from, and
   * is either this client's window or a frame whose element is still in its document.
   */
  isOwnerActive(subscription: SessionSubscription): boolean {
    try {
      const owner = subscription.owner
      if (owner.closed === true) return false
      if (owner.document !== subscription.document) return false
      if (owner === this.host) return true
      return owner.frameElement?.isConnected === true
    } catch {
      return false
    }
  }

  /** Starts, once, the watcher that closes the sessions of frames that went away. */
  observeSessions(): void {
    if (this.observer) return
    let root: Node | null | undefined
    let Observer: typeof MutationObserver | undefined
    try {
      root = (this.host.document as Document | undefined)?.documentElement
      Observer = this.host.MutationObserver ?? globalThis.MutationObserver
    } catch {
      return
    }
    if (!root || !Observer) return
    this.observer = new Observer(() => {
      for (const [id, subscription] of [...this.sessions]) {
        if (this.isOwnerActive(subscription)) continue
        this.closeSession(id).catch((error: unknown) => report('closing a bridge session failed', error))
      }
    })
    this.observer.observe(root, { childList: true, subtree: true })
  }

  private cancelDirectoryAccess(method: MethodName, requestId: string): void {
    if (method !== Method.agentWorkspaceCreate || !this.connected) return
    try {
      const params: MethodRequest<typeof Method.directoryAccessCancel> = { requestId }
      this.socket?.send(JSON.stringify({ id: this.randomId(), method: Method.directoryAccessCancel, params }))
    } catch (error) {
      report('cancelling a directory access failed', error)
    }
  }

  private notifyConnection(connected: boolean): void {
    for (const listener of [...this.connectionListeners]) {
      try {
        listener(connected)
      } catch (error) {
        report('bridge connection listener failed', error)
      }
    }
  }

  private attempt(): Promise<void> {
    let resolveAttempt!: () => void
    let rejectAttempt!: (error: Error) => void
    const promise = new Promise<void>((resolve, reject) => {
      resolveAttempt = resolve
      rejectAttempt = reject
    })
    this.connecting = promise
    let errorText = kConnectFailed
    let ready = false
    let finished = false
    let heartbeat: unknown
    let socket: WebSocketLike | undefined
    let timer: unknown

    const fail = () => {
      if (finished) return
      finished = true
      this.clock.clearTimeout(timer)
      if (socket !== undefined && this.socket === socket) this.socket = undefined
      if (heartbeat !== undefined) {
        this.clock.clearInterval(heartbeat)
        if (this.heartbeat === heartbeat) this.heartbeat = undefined
        heartbeat = undefined
      }
      if (this.connecting === promise) this.connecting = undefined
      const error = new BridgeError(errorText)
      this.notifyConnection(this.connected)
      rejectAttempt(error)
      if (!ready) return
      // Only the calls sent on this socket belong to the lost connection.
      for (const [id, entry] of [...this.pending]) {
        if (entry.socket !== socket) continue
        this.pending.delete(id)
        this.clock.clearTimeout(entry.timer)
        entry.dispose()
        entry.reject(error)
      }
      for (const subscription of [...this.sessions.values()]) {
        if (!this.isOwnerActive(subscription)) continue
        try {
          subscription.onDisconnect(error)
        } catch (failure) {
          report('bridge disconnect listener failed', failure)
        }
      }
    }
    const close = () => {
      try {
        socket?.close()
      } catch {
        // Already closed.
      }
    }

    const onReady = (ws: WebSocketLike) => {
      if (finished || ready) return
      ready = true
      this.clock.clearTimeout(timer)
      this.socket = ws
      if (this.connecting === promise) this.connecting = undefined
      this.notifyConnection(true)
      heartbeat = this.clock.setInterval(() => {
        if (finished || this.socket !== ws || ws.readyState !== kOpen) return
        this.call(Method.ping, {}).catch(() => {
          fail()
          close()
        })
      }, this.heartbeatMs)
      this.heartbeat = heartbeat
      resolveAttempt()
    }

    const onMessage = (ws: WebSocketLike, data: unknown) => {
      if (typeof data !== 'string') return
      // A file's bytes, for a caller that asked for them as bytes.
      const head = byteReplyHead(data)
      if (head) {
        const entry = this.pending.get(head.id)
        const bytes = entry?.byteList ? readByteList(data, head.at) : null
        if (entry && bytes) {
          this.clock.clearTimeout(entry.timer)
          entry.dispose()
          this.pending.delete(head.id)
          entry.resolve(bytes)
          return
        }
      }
      let frame: unknown
      try {
        frame = JSON.parse(data)
      } catch {
        return
      }
      if (!isObject(frame)) return
      if (frame.type === 'rejected') {
        errorText = typeof frame.error === 'string' && frame.error !== '' ? frame.error : kVersionMismatch
        fail()
        close()
        return
      }
      if (frame.type === 'ready') {
        onReady(ws)
        return
      }
      if (frame.type === 'event') {
        if (typeof frame.session !== 'string') return
        const subscription = this.sessions.get(frame.session)
        if (!subscription || !this.isOwnerActive(subscription)) return
        try {
          subscription.listener(frame.event)
        } catch (error) {
          report('bridge event listener failed', error)
        }
        return
      }
      if (typeof frame.id !== 'string') return
      const entry = this.pending.get(frame.id)
      if (!entry) return
      this.clock.clearTimeout(entry.timer)
      entry.dispose()
      this.pending.delete(frame.id)
      if (typeof frame.error === 'string' && frame.error !== '') {
        entry.reject(new BridgeError(frame.error, typeof frame.errorCode === 'string' ? frame.errorCode : undefined))
      } else {
        entry.resolve(frame.result)
      }
    }

    timer = this.clock.setTimeout(() => {
      fail()
      close()
    }, this.connectTimeoutMs)
    try {
      if (!this.WebSocketImpl) throw new Error('WebSocket is not available')
      const ws = new this.WebSocketImpl(this.configuration.url)
      socket = ws
      ws.addEventListener('open', () => {
        if (finished) return
        try {
          ws.send(JSON.stringify({ type: 'hello', version: 1 }))
        } catch {
          fail()
          close()
        }
      })
      ws.addEventListener('message', (event) => onMessage(ws, event.data))
      ws.addEventListener('error', () => {
        fail()
        close()
      })
      ws.addEventListener('close', () => fail())
    } catch {
      fail()
    }
    return promise
  }
}

/** The top window when its document can be read from here, else the calling window. */
export function topWindow(self: Window = window): Window {
  try {
    const top = self.top
    if (!top) return self
    void top.document
    return top
  } catch {
    return self
  }
}

/**
 * The client of the top window. The top window creates and keeps its own on first use; a frame
 * whose top window has none fails with the not-initialized text.
 */
export function getBridgeClient(self: Window = window): BridgeClient {
  const top = topWindow(self) as Window & BridgeHost
  const existing = top.__QVX_BRIDGE_CLIENT__
  if (existing) return existing
  if (top !== (self as unknown)) throw new BridgeError(translate(kNotInitialized))
  const client = new BridgeClient(top)
  top.__QVX_BRIDGE_CLIENT__ = client
  return client
}

/**
 * Start-up step of every window that runs the page, before the application mounts: a window that
 * is its own top (the top window, or a frame whose top window is of another origin) creates its
 * client, so that its frames always find it. A frame of a same-origin top window creates nothing.
 */
export function installBridgeClient(self: Window = window): BridgeClient | undefined {
  if (topWindow(self) !== self) return undefined
  return getBridgeClient(self)
}

/** Address of the local API relay, derived from the bridge configuration of the top window. */
export function bridgeApiUrl(self: Window = window): string {
  const configuration = readConfiguration(topWindow(self))
  if (configuration.apiUrl !== undefined) return configuration.apiUrl
  let url: URL
  try {
    url = new URL(configuration.url)
  } catch {
    url = new URL(kDefaultBridgeUrl)
  }
  const scheme = url.protocol === 'wss:' ? 'https:' : 'http:'
  return `${scheme}//${url.host}/api`.replace(/\/$/, '')
}

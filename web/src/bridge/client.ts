// The page's end of the local bridge: one client per top window, shared by every frame. The
// client holds the ready connection (connection.ts) and the runtime sessions it routes events
// to (sessions.ts); the frames' text is in frames.ts, the bridge's address in configuration.ts.

import { translate } from '../i18n'
import { readConfiguration, topWindow, type BridgeConfiguration, type ConfiguredWindow } from './configuration'
import {
  BridgeError,
  Connection,
  defaultCallTimeout,
  kConnectTimeoutMs,
  kHeartbeatMs,
  systemClock,
  type Clock,
  type ConnectionOwner,
  type ConnectionSettings,
  type WebSocketFactory,
} from './connection'
import { requestFrame } from './frames'
import { Method, type BridgeCaller, type CallOptions, type MethodAnswer, type MethodName, type MethodRequest } from './methods'
import { RuntimeAction } from './runtimeActions'
import { Sessions, type DisconnectListener, type EventListener, type OwnerWindow, type SessionHost } from './sessions'
import { kConnectFailed, kNotInitialized } from './texts'

export type { CallOptions } from './methods'
export { bridgeApiUrl, kDefaultBridgeUrl, readConfiguration, topWindow, type BridgeConfiguration } from './configuration'
export {
  BridgeError,
  defaultCallTimeout,
  kConnectTimeoutMs,
  kDefaultCallTimeoutMs,
  kDirectoryChangeTimeoutMs,
  kHeartbeatMs,
  type Clock,
  type WebSocketFactory,
  type WebSocketLike,
} from './connection'
export { byteReplyHead, readByteList } from './frames'
export type { DisconnectListener, EventListener, OwnerWindow, SessionSubscription } from './sessions'

export const kSessionCloseTimeoutMs = 15_000

export interface BridgeClientOptions {
  /** WebSocket implementation; the window's own by default. */
  WebSocket?: WebSocketFactory
  clock?: Clock
  connectTimeoutMs?: number
  heartbeatMs?: number
  randomId?: () => string
}

export interface BridgeHost extends SessionHost, ConfiguredWindow {
  __QVX_BRIDGE_CLIENT__?: BridgeClient
  WebSocket?: WebSocketFactory
}

export type ConnectionListener = (connected: boolean) => void

export class BridgeClient implements BridgeCaller {
  readonly host: BridgeHost
  readonly configuration: BridgeConfiguration
  private readonly settings: ConnectionSettings
  /** The ready connection, until it is lost. */
  private current: Connection | undefined
  /** The attempt in flight, until it is ready or fails. */
  private connecting: Connection | undefined
  private readonly sessions: Sessions
  private readonly connectionListeners = new Set<ConnectionListener>()
  private readonly owner: ConnectionOwner = {
    ready: (connection) => {
      this.current = connection
      if (this.connecting === connection) this.connecting = undefined
      this.notifyConnection(true)
    },
    lost: (connection, error, wasReady) => {
      if (this.current === connection) this.current = undefined
      if (this.connecting === connection) this.connecting = undefined
      this.notifyConnection(this.connected)
      if (wasReady) this.sessions.disconnected(error)
    },
    event: (session, event) => this.sessions.deliver(session, event),
  }

  constructor(host: BridgeHost, options: BridgeClientOptions = {}) {
    this.host = host
    this.configuration = readConfiguration(host)
    this.settings = {
      url: this.configuration.url,
      WebSocket: options.WebSocket ?? host.WebSocket ?? (globalThis.WebSocket as WebSocketFactory | undefined),
      clock: options.clock ?? systemClock,
      connectTimeoutMs: options.connectTimeoutMs ?? kConnectTimeoutMs,
      heartbeatMs: options.heartbeatMs ?? kHeartbeatMs,
      randomId: options.randomId ?? (() => globalThis.crypto.randomUUID()),
    }
    this.sessions = new Sessions(host, {
      connected: () => this.connected,
      close: (id) => this.call(Method.runtime, { action: RuntimeAction.close, data: { session: id } }, kSessionCloseTimeoutMs),
    })
  }

  /** True while the socket of a ready connection is open; false during the handshake. */
  get connected(): boolean {
    return this.current !== undefined && this.current.open
  }

  /**
   * Resolves once a ready connection exists: at once when one is open, else with the attempt in
   * flight, else with a new attempt. Fails with the attempt's text.
   */
  connect(): Promise<void> {
    if (this.connected) return Promise.resolve()
    if (this.connecting) return this.connecting.opened
    const connection = new Connection(this.settings, this.owner)
    this.connecting = connection
    connection.start()
    return connection.opened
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
      console.error('bridge connection listener failed', error)
    }
    return () => {
      this.connectionListeners.delete(listener)
    }
  }

  /** A client of the same bridge with a connection of its own (none is opened until it connects). */
  sibling(): BridgeClient {
    const { WebSocket, clock, connectTimeoutMs, heartbeatMs, randomId } = this.settings
    return new BridgeClient(this.host, { WebSocket, clock, connectTimeoutMs, heartbeatMs, randomId })
  }

  /** Closes the ready connection, if any; its calls in flight fail as on any lost connection. */
  disconnect(): void {
    this.current?.close()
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
    const id = this.settings.randomId()
    const connection = this.current
    if (!connection) throw new BridgeError(kConnectFailed)
    return connection.call({
      id,
      method,
      params,
      timeoutMs,
      signal,
      byteList: options.byteList === true,
      unanswered: () => this.cancelDirectoryAccess(method, id),
    }) as Promise<MethodAnswer<M>>
  }

  /**
   * Routes the event frames of session `id` to `listener` while `owner` stays active; tells
   * `onDisconnect` when a ready connection is lost. Replaces an earlier subscription of `id`.
   */
  subscribe(id: string, listener: EventListener, onDisconnect: DisconnectListener, owner: OwnerWindow = globalThis as OwnerWindow): () => void {
    return this.sessions.subscribe(id, listener, onDisconnect, owner)
  }

  /**
   * Ends runtime session `id` on the host and forgets it. Concurrent closes of one id share one
   * request; while disconnected nothing is sent.
   */
  closeSession(id: string): Promise<void> {
    return this.sessions.close(id)
  }

  /** Removes every entry of the top window's runtime registry that belongs to session `id`. */
  forgetSession(id: string): void {
    this.sessions.forget(id)
  }

  /** A call of "agent_workspace_create" that ends unanswered leaves the host's folder dialog: it is told to drop it. */
  private cancelDirectoryAccess(method: MethodName, requestId: string): void {
    if (method !== Method.agentWorkspaceCreate || !this.connected) return
    try {
      const params: MethodRequest<typeof Method.directoryAccessCancel> = { requestId }
      this.current?.send(requestFrame(this.settings.randomId(), Method.directoryAccessCancel, params))
    } catch (error) {
      console.error('cancelling a directory access failed', error)
    }
  }

  private notifyConnection(connected: boolean): void {
    for (const listener of [...this.connectionListeners]) {
      try {
        listener(connected)
      } catch (error) {
        console.error('bridge connection listener failed', error)
      }
    }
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

// An in-memory bridge behind the real BridgeClient: a WebSocket class
// whose frames go to a scripted server in the same process. Frames are delivered on
// microtasks, in the order they were sent, so a test controls exactly what reaches the page
// before what; the client's and the runtime's timers run on a FakeClock.

import { setLanguage } from '../../src/shared/appSetting'
import { BridgeClient, type BridgeHost, type WebSocketFactory, type WebSocketLike } from '../../src/bridge/client'
import type { RuntimeClock } from '../../src/runtime/projectRuntime'
import { FakeClock, settle } from '../bridge/fakeBridge'

export type Frame = Record<string, any>

/** Answers one request: a value (or a promise of one) is the result; a thrown text is the error. */
export type Handler = (data: any, frame: Frame) => unknown

type Listener = (event: { data?: unknown }) => void

export class MemorySocket implements WebSocketLike {
  readyState = 0
  private readonly listeners = new Map<string, Set<Listener>>()

  constructor(private readonly server: MemoryBridge) {
    server.sockets.push(this)
    queueMicrotask(() => {
      if (this.readyState !== 0) return
      this.readyState = 1
      this.fire('open', {})
    })
  }

  addEventListener(type: string, listener: Listener): void {
    let set = this.listeners.get(type)
    if (!set) this.listeners.set(type, (set = new Set()))
    set.add(listener)
  }

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('WebSocket is not open')
    this.server.receive(this, JSON.parse(data) as Frame)
  }

  close(): void {
    if (this.readyState === 3) return
    this.readyState = 3
    queueMicrotask(() => this.fire('close', {}))
  }

  deliver(frame: Frame): void {
    queueMicrotask(() => {
      if (this.readyState === 1) this.fire('message', { data: JSON.stringify(frame) })
    })
  }

  private fire(type: string, event: { data?: unknown }): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener(event)
  }
}

export class MemoryBridge {
  readonly sockets: MemorySocket[] = []
  /** Every request the page sent (pings aside), in order. */
  readonly requests: Frame[] = []
  private readonly handlers = new Map<string, Handler>()

  constructor() {
    this.on('project_directory_info', () => ({ directory: '/home/user/projects' }))
    this.on('runtime:boot', () => ({ workdir: '/workspace', initialized: true, initializing: false, shared: false, ports: [], externalFileChanges: true }))
  }

  /** The WebSocket class the client is given. */
  get WebSocket(): WebSocketFactory {
    const server = this
    return class extends MemorySocket {
      constructor(_url: string) {
        super(server)
      }
    } as unknown as WebSocketFactory
  }

  /** Sets the answer of a method, or of a runtime action as "runtime:<action>". */
  on(key: string, handler: Handler): this {
    this.handlers.set(key, handler)
    return this
  }

  /** The runtime requests of `action`, their data. */
  runtime(action?: string): Frame[] {
    return this.requests
      .filter((frame) => frame.method === 'runtime' && (action === undefined || frame.params?.action === action))
      .map((frame) => frame.params.data as Frame)
  }

  methods(): string[] {
    return this.requests.map((frame) => (frame.method === 'runtime' ? `runtime:${frame.params.action}` : frame.method))
  }

  /** Sends an event frame of `session` on the open connection. */
  event(session: string, event: Frame): void {
    this.current()?.deliver({ type: 'event', session, event })
  }

  /** Ends the open connection from the bridge's side. */
  drop(): void {
    this.current()?.close()
  }

  receive(socket: MemorySocket, frame: Frame): void {
    if (frame.type === 'hello') {
      socket.deliver({ type: 'ready', version: 1 })
      return
    }
    if (frame.method === 'ping') {
      socket.deliver({ id: frame.id, result: true })
      return
    }
    this.requests.push(frame)
    const key = frame.method === 'runtime' ? `runtime:${frame.params?.action}` : frame.method
    const handler = this.handlers.get(key) ?? (() => null)
    let answer: Promise<unknown>
    try {
      answer = Promise.resolve(handler(frame.params?.data ?? frame.params, frame))
    } catch (error) {
      answer = Promise.reject(error)
    }
    answer.then(
      (result) => socket.deliver({ id: frame.id, result: result ?? null }),
      (error: unknown) => socket.deliver({ id: frame.id, error: String(error) }),
    )
  }

  private current(): MemorySocket | undefined {
    for (let i = this.sockets.length - 1; i >= 0; i--) {
      if (this.sockets[i]!.readyState === 1) return this.sockets[i]
    }
    return undefined
  }
}

/** A runtime clock over the fake clock. */
export function runtimeClock(clock: FakeClock): RuntimeClock {
  return {
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (handle) => clock.clearTimeout(handle),
    now: () => clock.now,
  }
}

export interface Page {
  server: MemoryBridge
  clock: FakeClock
  client: BridgeClient
}

/** The top window's bridge client over a memory bridge, installed as the page installs it. */
export function installPage(top: Window): Page {
  const server = new MemoryBridge()
  const clock = new FakeClock()
  const client = new BridgeClient(top as Window & BridgeHost, { WebSocket: server.WebSocket, clock })
  ;(top as Window & BridgeHost).__QVX_BRIDGE_CLIENT__ = client
  return { server, clock, client }
}

export { settle }

/**
 * The suites' set-up for runtime clients: Chinese texts, and the top window the runtime
 * registry lives in, reached through a frame as the page's own frames reach it.
 */
export function chineseTopWindow<W extends Window = Window>(): W {
  setLanguage('zh-CN')
  const probe = document.createElement('iframe')
  document.body.append(probe)
  const top = probe.contentWindow!.top! as W
  probe.remove()
  return top
}

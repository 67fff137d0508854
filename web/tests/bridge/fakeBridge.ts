// A stand-in for the host's bridge: a WebSocket server on 127.0.0.1 that records every frame
// and answers the hello unless told otherwise.

import type { AddressInfo } from 'node:net'
import { WebSocket, WebSocketServer } from 'ws'
import type { BridgeClient, CallOptions, Clock, WebSocketFactory } from '../../src/bridge/client'

export const NodeWebSocket = WebSocket as unknown as WebSocketFactory

/** A client's call as the transport sees it: any method name, any parameters (or none). */
export type AnyCall = (method: string, params?: unknown, timeoutMs?: number, signal?: AbortSignal, options?: CallOptions) => Promise<unknown>

/** The call of `client` without the method table's types, for cases about the transport itself. */
export function anyCall(client: BridgeClient): AnyCall {
  return client.call.bind(client) as AnyCall
}

export type Frame = Record<string, unknown>

export class Peer {
  readonly frames: Frame[] = []
  closed = false
  private waiters: Array<() => void> = []

  constructor(readonly socket: WebSocket) {
    socket.on('message', (data, binary) => {
      if (!binary) this.frames.push(JSON.parse(data.toString()) as Frame)
      this.wake()
    })
    socket.on('close', () => {
      this.closed = true
      this.wake()
    })
  }

  send(frame: unknown): void {
    this.socket.send(JSON.stringify(frame))
  }

  /** The requests received so far (frames with a method), optionally of one method. */
  requests(method?: string): Frame[] {
    return this.frames.filter((frame) => typeof frame.method === 'string' && (method === undefined || frame.method === method))
  }

  /** Waits until `test` holds for the frames received. */
  async until(test: (peer: Peer) => boolean): Promise<void> {
    while (!test(this)) await new Promise<void>((resolve) => this.waiters.push(resolve))
  }

  async request(method: string, index = 0): Promise<Frame> {
    await this.until((peer) => peer.requests(method).length > index)
    return this.requests(method)[index]!
  }

  async closedByClient(): Promise<void> {
    await this.until((peer) => peer.closed)
  }

  private wake(): void {
    const waiters = this.waiters
    this.waiters = []
    for (const waiter of waiters) waiter()
  }
}

export interface FakeBridgeOptions {
  /** Answer to the hello; undefined sends nothing. */
  hello?: (peer: Peer, frame: Frame) => void
  /** Whether "ping" requests get {"result": true} at once, as the bridge's reader does. */
  answerPings?: boolean
}

export class FakeBridge {
  readonly peers: Peer[] = []
  private waiters: Array<() => void> = []

  private constructor(private readonly server: WebSocketServer, readonly url: string) {}

  static async start(options: FakeBridgeOptions = {}): Promise<FakeBridge> {
    const server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/v1' })
    await new Promise<void>((resolve) => server.once('listening', () => resolve()))
    const { port } = server.address() as AddressInfo
    const bridge = new FakeBridge(server, `ws://127.0.0.1:${port}/v1`)
    const hello = options.hello ?? ((peer: Peer) => peer.send({ type: 'ready', version: 1 }))
    const answerPings = options.answerPings ?? true
    server.on('connection', (socket) => {
      const peer = new Peer(socket)
      if (answerPings) {
        socket.on('message', (data, binary) => {
          if (binary) return
          const frame = JSON.parse(data.toString()) as Frame
          if (frame.method === 'ping') peer.send({ id: frame.id, result: true })
        })
      }
      socket.once('message', () => hello(peer, peer.frames[0] ?? {}))
      bridge.peers.push(peer)
      bridge.wake()
    })
    return bridge
  }

  async peer(index = 0): Promise<Peer> {
    while (this.peers.length <= index) await new Promise<void>((resolve) => this.waiters.push(resolve))
    return this.peers[index]!
  }

  async stop(): Promise<void> {
    for (const client of this.server.clients) client.terminate()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  private wake(): void {
    const waiters = this.waiters
    this.waiters = []
    for (const waiter of waiters) waiter()
  }
}

interface Timer {
  at: number
  fn: () => void
  every?: number
}

/** A clock whose timers fire only when the test advances it. */
export class FakeClock implements Clock {
  now = 0
  private next = 1
  private readonly timers = new Map<number, Timer>()

  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++
    this.timers.set(id, { at: this.now + ms, fn })
    return id
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number)
  }

  setInterval(fn: () => void, ms: number): unknown {
    const id = this.next++
    this.timers.set(id, { at: this.now + ms, fn, every: ms })
    return id
  }

  clearInterval(handle: unknown): void {
    this.timers.delete(handle as number)
  }

  /** Number of timers waiting. */
  get waiting(): number {
    return this.timers.size
  }

  /** Moves time forward by `ms`, firing due timers in order and letting promises settle. */
  async advance(ms: number): Promise<void> {
    const target = this.now + ms
    for (;;) {
      let due: [number, Timer] | undefined
      for (const entry of this.timers) {
        if (entry[1].at <= target && (due === undefined || entry[1].at < due[1].at)) due = entry
      }
      if (!due) break
      const [id, timer] = due
      this.now = timer.at
      if (timer.every !== undefined) timer.at += timer.every
      else this.timers.delete(id)
      timer.fn()
      await settle()
    }
    this.now = target
    await settle()
  }
}

/** Lets pending promise callbacks and I/O callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise<void>((resolve) => setImmediate(resolve))
}

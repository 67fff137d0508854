import { afterEach, describe, expect, it } from 'vitest'
import { BridgeClient, BridgeError, bridgeApiUrl, byteReplyHead, getBridgeClient, readByteList, readConfiguration, topWindow, type BridgeHost, type WebSocketFactory } from '../../src/bridge/client'
import { kCallTimedOut, kConnectFailed, kNotInitialized, kVersionMismatch } from '../../src/bridge/texts'
import { setLanguage } from '../../src/shared/appSetting'
import { FakeBridge, FakeClock, NodeWebSocket, anyCall, settle, type Frame, type Peer } from './fakeBridge'
import { useChineseTexts } from '../support/language'

let bridges: FakeBridge[] = []

useChineseTexts()

afterEach(async () => {
  await Promise.all(bridges.map((bridge) => bridge.stop()))
  bridges = []
})

async function setup(options: Parameters<typeof FakeBridge.start>[0] = {}) {
  const bridge = await FakeBridge.start(options)
  bridges.push(bridge)
  const clock = new FakeClock()
  const host: BridgeHost = { __QVX_BRIDGE_CONFIG__: { url: bridge.url, apiUrl: 'http://127.0.0.1:1/api' } }
  const client = new BridgeClient(host, { WebSocket: NodeWebSocket, clock })
  return { bridge, clock, host, client }
}

/** Tracks a promise so a test can see whether it settled yet. */
function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false }
  const done = promise.then(
    (value) => {
      state.settled = true
      state.value = value
    },
    (error: unknown) => {
      state.settled = true
      state.error = error
    },
  )
  return Object.assign(state, { done })
}

function reply(peer: Peer, request: Frame, answer: Frame): void {
  peer.send({ id: request.id, ...answer })
}

describe('connection attempt', () => {
  it('shares one attempt between concurrent calls and sends only after "ready"', async () => {
    let release!: () => void
    const { bridge, client } = await setup({
      hello: (peer) => {
        release = () => peer.send({ type: 'ready', version: 1 })
      },
    })
    const first = track(anyCall(client)('agent_workspace_info'))
    const second = track(anyCall(client)('project_directory_info', { a: 1 }))
    const peer = await bridge.peer()
    await peer.until((p) => p.frames.length >= 1)
    await settle()
    expect(peer.frames).toEqual([{ type: 'hello', version: 1 }])
    expect(client.connected).toBe(false)

    release()
    const infoRequest = await peer.request('agent_workspace_info')
    const directoryRequest = await peer.request('project_directory_info')
    expect(bridge.peers).toHaveLength(1)
    expect(peer.frames[0]).toEqual({ type: 'hello', version: 1 })
    expect(infoRequest).toEqual({ id: expect.any(String), method: 'agent_workspace_info', params: {} })
    expect(directoryRequest.params).toEqual({ a: 1 })
    expect(infoRequest.id).not.toBe(directoryRequest.id)

    reply(peer, directoryRequest, { result: { root: '/p' } })
    reply(peer, infoRequest, { error: '', result: 7 })
    await Promise.all([first.done, second.done])
    expect(first.value).toBe(7)
    expect(second.value).toEqual({ root: '/p' })
    expect(client.connected).toBe(true)
  })

  it.each([
    ['with an error text', '本地服务协议版本不兼容，请更新客户端', '本地服务协议版本不兼容，请更新客户端'],
    ['with an empty error', '', kVersionMismatch],
    ['without an error', undefined, kVersionMismatch],
  ])('fails every waiting call on "rejected" %s', async (_, error, expected) => {
    const { bridge, client } = await setup({ hello: (peer) => peer.send({ type: 'rejected', ...(error === undefined ? {} : { error }) }) })
    const seen: boolean[] = []
    client.subscribeConnection((connected) => seen.push(connected))
    const calls = [anyCall(client)('ping'), client.connect()]
    for (const call of calls) await expect(call).rejects.toThrow(expected)
    const peer = await bridge.peer()
    await peer.closedByClient()
    expect(peer.requests()).toEqual([])
    expect(client.connected).toBe(false)
    expect(seen).toEqual([false, false])
  })

  it('fails with the connection text when nothing listens', async () => {
    const { bridge } = await setup()
    const url = bridge.url
    await bridge.stop()
    bridges = []
    const client = new BridgeClient({ __QVX_BRIDGE_CONFIG__: { url } }, { WebSocket: NodeWebSocket, clock: new FakeClock() })
    await expect(anyCall(client)('ping')).rejects.toThrow(kConnectFailed)
    expect(client.connected).toBe(false)
  })

  it('fails at once when no socket can be made, and tries again on the next call', async () => {
    const { bridge } = await setup()
    let refuse = true
    const Flaky = function (this: unknown, url: string) {
      if (refuse) throw new Error('refused')
      return new NodeWebSocket(url)
    } as unknown as WebSocketFactory
    const seen: boolean[] = []
    const client = new BridgeClient({ __QVX_BRIDGE_CONFIG__: { url: bridge.url } }, { WebSocket: Flaky, clock: new FakeClock() })
    client.subscribeConnection((connected) => seen.push(connected))
    await expect(client.connect()).rejects.toThrow(kConnectFailed)
    await expect(anyCall(client)('ping')).rejects.toThrow(kConnectFailed)
    expect(bridge.peers).toHaveLength(0)

    refuse = false
    await expect(anyCall(client)('ping')).resolves.toBe(true)
    expect(client.connected).toBe(true)
    expect(seen).toEqual([false, false, false, true])
  })

  it('gives up after 6 s without "ready" and starts afresh on the next call', async () => {
    let answer = false
    const { bridge, clock, client } = await setup({
      hello: (peer) => {
        if (answer) peer.send({ type: 'ready', version: 1 })
      },
    })
    const call = track(anyCall(client)('ping'))
    const peer = await bridge.peer()
    await peer.until((p) => p.frames.length === 1)
    await clock.advance(5_999)
    expect(call.settled).toBe(false)
    await clock.advance(1)
    await call.done
    expect((call.error as Error).message).toBe(kConnectFailed)
    await peer.closedByClient()
    expect(peer.requests()).toEqual([])

    answer = true
    await client.connect()
    expect(bridge.peers).toHaveLength(2)
    expect(client.connected).toBe(true)
  })
})

describe('replies', () => {
  it('hands a byte list over as bytes to a caller that asked for bytes, and as JSON otherwise', async () => {
    const { bridge, client } = await setup()
    // [result text as the bridge writes it, what a byte-list caller receives]
    const cases: Array<[string, unknown]> = [
      ['[104,105]', new Uint8Array([104, 105])],
      ['[]', new Uint8Array(0)],
      ['[0,255,10,0,7]', new Uint8Array([0, 255, 10, 0, 7])],
      // Anything but plain byte values comes as the JSON reader reads it.
      ['[256]', [256]],
      ['[1, 2]', [1, 2]],
      ['[1.5,2]', [1.5, 2]],
      ['[-1]', [-1]],
      ['[1e2]', [100]],
      ['{"a":[1]}', { a: [1] }],
      ['"text"', 'text'],
    ]
    await client.connect()
    const peer = await bridge.peer()
    for (const [result, expected] of cases) {
      const bytes = anyCall(client)('runtime', { action: 'read' }, undefined, undefined, { byteList: true })
      const plain = anyCall(client)('runtime', { action: 'read_text' })
      const [forBytes, forPlain] = [await peer.request('runtime', 0), await peer.request('runtime', 1)]
      peer.frames.length = 0
      peer.socket.send(`{"id":${JSON.stringify(forBytes.id)},"result":${result}}`)
      peer.socket.send(`{"id":${JSON.stringify(forPlain.id)},"result":${result}}`)
      expect(await bytes, result).toEqual(expected)
      expect(await bytes instanceof Uint8Array, result).toBe(expected instanceof Uint8Array)
      expect(await plain, result).toEqual(JSON.parse(result))
    }
    // An error stays an error.
    const failing = anyCall(client)('runtime', { action: 'read' }, undefined, undefined, { byteList: true })
    reply(peer, await peer.request('runtime'), { error: 'No such file or directory (os error 2)' })
    await expect(failing).rejects.toMatchObject({ message: 'No such file or directory (os error 2)' })
  })

  it('reads only canonical byte lists that close the frame', () => {
    const at = (text: string) => byteReplyHead(text)?.at ?? -1
    const frame = (list: string) => `{"id":"r1","result":${list}}`
    expect(byteReplyHead(frame('[1]'))).toEqual({ id: 'r1', at: frame('[').length - 1 })
    for (const text of ['{"error":"x","id":"r1"}', '{"id":"r\\"1","result":[1]}', '{ "id":"r1","result":[1]}', '{"id":"r1","result":1}']) {
      expect(byteReplyHead(text), text).toBeNull()
    }
    const good: Array<[string, number[]]> = [
      ['[]', []],
      ['[0]', [0]],
      ['[9,10,99,100,199,200,255]', [9, 10, 99, 100, 199, 200, 255]],
    ]
    for (const [list, bytes] of good) expect(Array.from(readByteList(frame(list), at(frame(list)))!), list).toEqual(bytes)
    for (const list of ['[01]', '[00]', '[256]', '[1000]', '[1,]', '[,1]', '[1,,2]', '[ 1]', '[1 ]', '[+1]', '[1]]', '[1],"x":1']) {
      const text = frame(list)
      expect(readByteList(text, at(text)), list).toBeNull()
    }
  })

  it('passes the error text and its code to the caller', async () => {
    const { bridge, client } = await setup()
    const full = anyCall(client)('runtime', { action: 'read' })
    const plain = anyCall(client)('nope')
    const peer = await bridge.peer()
    reply(peer, await peer.request('runtime'), { error: '本地服务请求队列已满，请等待已有请求完成', errorCode: 'QUEUE_FULL' })
    reply(peer, await peer.request('nope'), { error: '未知的本地服务方法' })
    const queueFull = await full.catch((error: unknown) => error)
    expect(queueFull).toBeInstanceOf(BridgeError)
    expect(queueFull).toMatchObject({ message: '本地服务请求队列已满，请等待已有请求完成', code: 'QUEUE_FULL' })
    const unknown = await plain.catch((error: unknown) => error)
    expect(unknown).toMatchObject({ message: '未知的本地服务方法' })
    expect((unknown as BridgeError).code).toBeUndefined()
  })

  it('ignores late and unknown replies', async () => {
    const { bridge, clock, client } = await setup()
    const late = track(anyCall(client)('agent_workspace_browse', {}, 1_000))
    const peer = await bridge.peer()
    const lateRequest = await peer.request('agent_workspace_browse')
    await clock.advance(1_000)
    await late.done
    expect((late.error as Error).message).toBe(kCallTimedOut)

    const live = track(anyCall(client)('agent_workspace_info'))
    const liveRequest = await peer.request('agent_workspace_info')
    reply(peer, lateRequest, { result: 'late' })
    peer.send({ id: 'not-a-request', result: 'stray' })
    peer.send({ result: 'no id' })
    peer.socket.send('not json')
    peer.send([1, 2])
    await settle()
    expect(live.settled).toBe(false)
    expect(client.connected).toBe(true)
    reply(peer, liveRequest, { result: 'mine' })
    await live.done
    expect(live.value).toBe('mine')
  })

  it.each([
    ['project_directory_change', undefined, 600_000],
    ['project_directory_info', undefined, 30_000],
    ['runtime', 240_000, 240_000],
    ['api_info', 3_000, 3_000],
  ])('times %s out after its own limit', async (method, timeout, limit) => {
    const { bridge, clock, client } = await setup()
    const call = track(anyCall(client)(method, {}, timeout))
    await (await bridge.peer()).request(method)
    await clock.advance(limit - 1)
    expect(call.settled).toBe(false)
    await clock.advance(1)
    await call.done
    expect(call.error).toBeInstanceOf(BridgeError)
    expect((call.error as Error).message).toBe(kCallTimedOut)
  })

  it('shows the time-out text in English when the page is in English', async () => {
    const { bridge, clock, client } = await setup()
    setLanguage('en-US')
    try {
      const call = track(anyCall(client)('ping', {}, 10))
      await (await bridge.peer()).request('ping')
      await clock.advance(10)
      await call.done
      expect((call.error as Error).message).toBe('Local service timed out. Please check the desktop client.')
    } finally {
      setLanguage('zh-CN')
    }
  })
})

describe('cancellation', () => {
  it('sends exactly one directory-access cancel when agent_workspace_create is aborted', async () => {
    const { bridge, clock, client } = await setup()
    const controller = new AbortController()
    const call = track(anyCall(client)('agent_workspace_create', { name: 'x' }, 240_000, controller.signal))
    const peer = await bridge.peer()
    const request = await peer.request('agent_workspace_create')
    controller.abort()
    controller.abort()
    await call.done
    expect(call.error).toBeInstanceOf(DOMException)
    expect(call.error).toMatchObject({ name: 'AbortError', message: 'Aborted' })

    await peer.request('directory_access_cancel')
    await clock.advance(240_000)
    reply(peer, request, { result: 'too late' })
    await anyCall(client)('ping')
    const cancels = peer.requests('directory_access_cancel')
    expect(cancels).toEqual([{ id: expect.any(String), method: 'directory_access_cancel', params: { requestId: request.id } }])
    expect(cancels[0]!.id).not.toBe(request.id)
  })

  it('sends one directory-access cancel when agent_workspace_create times out', async () => {
    const { bridge, clock, client } = await setup()
    const controller = new AbortController()
    const call = track(anyCall(client)('agent_workspace_create', {}, undefined, controller.signal))
    const peer = await bridge.peer()
    const request = await peer.request('agent_workspace_create')
    await clock.advance(30_000)
    await call.done
    expect((call.error as Error).message).toBe(kCallTimedOut)
    controller.abort()
    const cancel = await peer.request('directory_access_cancel')
    expect(cancel.params).toEqual({ requestId: request.id })
    await anyCall(client)('ping')
    expect(peer.requests('directory_access_cancel')).toHaveLength(1)
  })

  it('sends nothing when another method is aborted', async () => {
    const { bridge, client } = await setup()
    const controller = new AbortController()
    const call = anyCall(client)('agent_workspace_select', {}, undefined, controller.signal)
    const peer = await bridge.peer()
    await peer.request('agent_workspace_select')
    controller.abort()
    await expect(call).rejects.toMatchObject({ name: 'AbortError' })
    await anyCall(client)('ping')
    expect(peer.requests().map((frame) => frame.method)).toEqual(['agent_workspace_select', 'ping'])
  })

  it('fails with the reason of a signal that fired before "ready", sending nothing', async () => {
    const { bridge, client } = await setup()
    const controller = new AbortController()
    const reason = new Error('gone')
    const call = anyCall(client)('agent_workspace_create', {}, undefined, controller.signal)
    controller.abort(reason)
    await expect(call).rejects.toBe(reason)
    const peer = await bridge.peer()
    await anyCall(client)('ping')
    expect(peer.requests().map((frame) => frame.method)).toEqual(['ping'])
  })
})

describe('keep-alive', () => {
  it('pings every 25 s and keeps a connection whose pings are answered', async () => {
    const { bridge, clock, client } = await setup({ answerPings: false })
    await client.connect()
    const peer = await bridge.peer()
    for (let round = 0; round < 3; round++) {
      await clock.advance(25_000)
      const ping = await peer.request('ping', round)
      expect(ping.params).toEqual({})
      reply(peer, ping, { result: true })
      await settle()
    }
    expect(client.connected).toBe(true)
    expect(peer.closed).toBe(false)
  })

  it('closes the socket and fails calls in flight when a ping fails', async () => {
    const { bridge, clock, client } = await setup({ answerPings: false })
    const disconnects: Error[] = []
    const seen: boolean[] = []
    client.subscribe('s1', () => undefined, (error) => disconnects.push(error), client.host)
    client.subscribeConnection((connected) => seen.push(connected))
    await client.connect()
    const peer = await bridge.peer()
    const inFlight = track(anyCall(client)('runtime', { action: 'boot' }, 600_000))
    await peer.request('runtime')
    await clock.advance(25_000)
    await peer.request('ping')
    await clock.advance(29_999)
    expect(inFlight.settled).toBe(false)
    await clock.advance(1)
    await inFlight.done
    expect((inFlight.error as Error).message).toBe(kConnectFailed)
    await peer.closedByClient()
    expect(client.connected).toBe(false)
    expect(seen).toEqual([false, true, false])
    expect(disconnects.map((error) => error.message)).toEqual([kConnectFailed])
    expect(clock.waiting).toBe(0)

    // The subscription stays, so a new connection routes the session's events again.
    const events: unknown[] = []
    client.subscribe('s1', (event) => events.push(event), () => undefined, client.host)
    await client.connect()
    const next = await bridge.peer(1)
    next.send({ type: 'event', session: 's1', event: { type: 'output', data: 'hi' } })
    await settle()
    expect(events).toEqual([{ type: 'output', data: 'hi' }])
  })

  it('fails calls in flight when the bridge goes away', async () => {
    const { bridge, client } = await setup()
    await client.connect()
    const peer = await bridge.peer()
    const call = anyCall(client)('mcp_call_tool', {}, 310_000)
    await peer.request('mcp_call_tool')
    peer.socket.terminate()
    await expect(call).rejects.toThrow(kConnectFailed)
    expect(client.connected).toBe(false)
  })
})

describe('events', () => {
  it('routes event frames to the live subscriber of their session', async () => {
    const { bridge, client } = await setup()
    const events: Array<[string, unknown]> = []
    const unsubscribeA = client.subscribe('a', (event) => events.push(['a', event]), () => undefined, client.host)
    client.subscribe('b', (event) => events.push(['b', event]), () => undefined, client.host)
    await client.connect()
    const peer = await bridge.peer()
    peer.send({ type: 'event', session: 'a', event: { n: 1 } })
    peer.send({ type: 'event', session: 'b', event: { n: 2 } })
    peer.send({ type: 'event', session: 'zzz', event: { n: 3 } })
    await settle()
    unsubscribeA()
    peer.send({ type: 'event', session: 'a', event: { n: 4 } })
    await settle()
    expect(events).toEqual([
      ['a', { n: 1 }],
      ['b', { n: 2 }],
    ])
  })

  it('drops events of a window that is closed or shows another document', async () => {
    const { bridge, client } = await setup()
    const events: unknown[] = []
    const frame = { closed: false, document: {} as unknown, frameElement: { isConnected: true } }
    client.subscribe('f', (event) => events.push(event), () => undefined, frame)
    await client.connect()
    const peer = await bridge.peer()
    peer.send({ type: 'event', session: 'f', event: 1 })
    await settle()
    frame.document = {}
    peer.send({ type: 'event', session: 'f', event: 2 })
    await settle()
    expect(events).toEqual([1])
  })
})

describe('sessions', () => {
  it('shares one close between concurrent closes of a session and forgets it', async () => {
    const { bridge, client, host } = await setup()
    host.__QVX_NODE_RUNTIMES__ = new Map([
      ['p1', { session: 's1' }],
      ['p2', { session: 's2' }],
    ])
    await client.connect()
    const first = client.closeSession('s1')
    const second = client.closeSession('s1')
    expect(second).toBe(first)
    const peer = await bridge.peer()
    const close = await peer.request('runtime')
    expect(close.params).toEqual({ action: 'close', data: { session: 's1' } })
    reply(peer, close, { result: true })
    await Promise.all([first, second])
    expect([...(host.__QVX_NODE_RUNTIMES__ as Map<string, unknown>).keys()]).toEqual(['p2'])
    expect(peer.requests('runtime')).toHaveLength(1)
  })

  it('closes with a 15 s limit', async () => {
    const { bridge, clock, client } = await setup()
    await client.connect()
    const close = track(client.closeSession('s1'))
    await (await bridge.peer()).request('runtime')
    await clock.advance(14_999)
    expect(close.settled).toBe(false)
    await clock.advance(1)
    await close.done
    expect((close.error as Error).message).toBe(kCallTimedOut)
  })

  it('only forgets a session while disconnected', async () => {
    const { bridge, client, host } = await setup()
    host.__QVX_NODE_RUNTIMES__ = new Map([['p1', { session: 's1' }]])
    await client.closeSession('s1')
    expect((host.__QVX_NODE_RUNTIMES__ as Map<string, unknown>).size).toBe(0)
    expect(bridge.peers).toHaveLength(0)
  })
})

describe('configuration', () => {
  it.each([
    ['no configuration', undefined, 'ws://127.0.0.1:17860/v1', 'http://127.0.0.1:17860/api'],
    [
      "the host's configuration",
      { apiUrl: 'http://127.0.0.1:17860/api', url: 'ws://127.0.0.1:17860/v1' },
      'ws://127.0.0.1:17860/v1',
      'http://127.0.0.1:17860/api',
    ],
    ['a wss: url only', { url: 'wss://localhost:9443/v1?x=1#f' }, 'wss://localhost:9443/v1?x=1#f', 'https://localhost:9443/api'],
    ['a ws: url only', { url: 'ws://localhost:8080/socket/' }, 'ws://localhost:8080/socket/', 'http://localhost:8080/api'],
    ['an apiUrl of its own', { url: 'ws://h:1/v1', apiUrl: 'http://other/api' }, 'ws://h:1/v1', 'http://other/api'],
    ['a configuration that is no object', 'ws://x', 'ws://127.0.0.1:17860/v1', 'http://127.0.0.1:17860/api'],
  ])('reads %s', (_, configuration, url, apiUrl) => {
    const win = { __QVX_BRIDGE_CONFIG__: configuration } as unknown as Window
    Object.assign(win, { top: win })
    expect(readConfiguration(win).url).toBe(url)
    expect(bridgeApiUrl(win)).toBe(apiUrl)
  })
})

describe('one client per top window', () => {
  function window(top?: unknown): Window & BridgeHost {
    const win = { document: {} } as unknown as Window & BridgeHost
    Object.defineProperty(win, 'top', { get: () => top ?? win })
    return win
  }

  it('creates the top window client once and gives it to its frames', () => {
    const top = window()
    const frame = window(top)
    const client = getBridgeClient(top)
    expect(getBridgeClient(top)).toBe(client)
    expect(getBridgeClient(frame)).toBe(client)
    expect(client.host).toBe(top)
  })

  it('refuses a frame whose top window has no client', () => {
    const top = window()
    const frame = window(top)
    expect(() => getBridgeClient(frame)).toThrow(kNotInitialized)
    expect(top.__QVX_BRIDGE_CLIENT__).toBeUndefined()
    expect(frame.__QVX_BRIDGE_CLIENT__).toBeUndefined()
  })

  it('binds a client to a frame whose top window is of another origin', () => {
    const foreign = {} as Window
    Object.defineProperty(foreign, 'document', {
      get: () => {
        throw new DOMException('Blocked', 'SecurityError')
      },
    })
    const frame = window(foreign)
    expect(topWindow(frame)).toBe(frame)
    expect(getBridgeClient(frame).host).toBe(frame)
  })
})

// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest'
import { BridgeClient, type BridgeHost } from '../../src/bridge/client'
import { FakeBridge, FakeClock, NodeWebSocket, anyCall, settle } from './fakeBridge'

let bridge: FakeBridge | undefined

afterEach(async () => {
  await bridge?.stop()
  bridge = undefined
  document.body.replaceChildren()
  delete (window as BridgeHost).__QVX_BRIDGE_CONFIG__
  delete (window as BridgeHost).__QVX_NODE_RUNTIMES__
})

async function setup() {
  bridge = await FakeBridge.start()
  const host = window as Window & BridgeHost
  host.__QVX_BRIDGE_CONFIG__ = { url: bridge.url }
  host.__QVX_NODE_RUNTIMES__ = new Map([
    ['frame-project', { session: 'frame-session' }],
    ['top-project', { session: 'top-session' }],
  ])
  const client = new BridgeClient(host, { WebSocket: NodeWebSocket, clock: new FakeClock() })
  await client.connect()
  const peer = await bridge.peer()
  return { client, peer, host }
}

function addFrame(): HTMLIFrameElement {
  const frame = document.createElement('iframe')
  document.body.append(frame)
  return frame
}

describe('sessions of frames', () => {
  it('closes the session of a removed frame once and drops its later events', async () => {
    const { client, peer, host } = await setup()
    const frame = addFrame()
    const frameEvents: unknown[] = []
    const topEvents: unknown[] = []
    client.subscribe('frame-session', (event) => frameEvents.push(event), () => undefined, frame.contentWindow!)
    client.subscribe('top-session', (event) => topEvents.push(event), () => undefined, host)
    peer.send({ type: 'event', session: 'frame-session', event: 1 })
    await settle()

    frame.remove()
    const close = await peer.request('runtime')
    expect(close.params).toEqual({ action: 'close', data: { session: 'frame-session' } })
    peer.send({ type: 'event', session: 'frame-session', event: 2 })
    peer.send({ type: 'event', session: 'top-session', event: 'top' })

    // More changes of the document while the close is in flight start no second close.
    document.body.append(document.createElement('div'))
    addFrame().remove()
    await settle()
    peer.send({ id: close.id, result: true })
    await settle()
    document.body.append(document.createElement('p'))
    await settle()

    await anyCall(client)('ping')
    expect(peer.requests('runtime')).toHaveLength(1)
    expect(frameEvents).toEqual([1])
    expect(topEvents).toEqual(['top'])
    expect([...(host.__QVX_NODE_RUNTIMES__ as Map<string, unknown>).keys()]).toEqual(['top-project'])
  })

  it('keeps the sessions of frames that stay', async () => {
    const { client, peer } = await setup()
    const kept = addFrame()
    const events: unknown[] = []
    const unsubscribe = client.subscribe('frame-session', (event) => events.push(event), () => undefined, kept.contentWindow!)
    addFrame().remove()
    document.body.append(document.createElement('div'))
    await settle()
    peer.send({ type: 'event', session: 'frame-session', event: 'still here' })
    await settle()
    await anyCall(client)('ping')
    expect(peer.requests('runtime')).toEqual([])
    expect(events).toEqual(['still here'])
    unsubscribe()
  })
})

// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest'
import { BridgeClient, BridgeError, getBridgeClient, type BridgeHost } from '../../src/bridge/client'
import { startPage } from '../../src/startPage'

type PageWindow = Window & BridgeHost

let top: PageWindow | undefined

afterEach(() => {
  if (top) delete top.__QVX_BRIDGE_CLIENT__
  top = undefined
  document.body.replaceChildren()
})

/** A same-origin frame of the page and the top window that holds it (jsdom's own window). */
function addFrame(): { frame: PageWindow; top: PageWindow } {
  const element = document.createElement('iframe')
  document.body.append(element)
  const frame = element.contentWindow as PageWindow
  top = frame.top as PageWindow
  return { frame, top }
}

describe('start-up', () => {
  it('creates the top window client before the application mounts', () => {
    const { frame, top } = addFrame()
    expect(top.top).toBe(top)
    let seenByFrame: BridgeClient | undefined
    startPage(() => {
      seenByFrame = getBridgeClient(frame)
    }, top)
    const client = top.__QVX_BRIDGE_CLIENT__
    expect(client).toBeInstanceOf(BridgeClient)
    expect(client?.host).toBe(top)
    expect(seenByFrame).toBe(client)
    expect(frame.__QVX_BRIDGE_CLIENT__).toBeUndefined()
  })

  it('leaves the client to the top window when it runs in a frame', () => {
    const { frame, top } = addFrame()
    let refused: unknown
    startPage(() => {
      try {
        getBridgeClient(frame)
      } catch (error) {
        refused = error
      }
    }, frame)
    expect(frame.__QVX_BRIDGE_CLIENT__).toBeUndefined()
    expect(top.__QVX_BRIDGE_CLIENT__).toBeUndefined()
    expect(refused).toBeInstanceOf(BridgeError)
  })
})

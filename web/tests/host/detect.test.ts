// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { detectDesktop } from '../../src/host/detect'
import { FakeHost } from './fakeHost'

type Frame = Record<string, unknown> & { parent?: unknown }

describe('detectDesktop', () => {
  it('is false in a plain browser window', () => {
    const win: Frame = {}
    win.parent = win
    expect(detectDesktop(win)).toBe(false)
  })

  it('is true when the shim is present', () => {
    const win: Frame = { __QVX_INTERNALS__: new FakeHost() }
    win.parent = win
    expect(detectDesktop(win)).toBe(true)
  })

  it('is true with the marker flag alone', () => {
    const win: Frame = { __QVX_DESKTOP__: true }
    win.parent = win
    expect(detectDesktop(win)).toBe(true)
  })

  it("takes over the parent's shim in a child frame", () => {
    const shim = new FakeHost()
    const parent: Frame = { __QVX_INTERNALS__: shim }
    const child: Frame = { parent }
    expect(detectDesktop(child)).toBe(true)
    expect(child.__QVX_INTERNALS__).toBe(shim)
    expect(Object.getOwnPropertyDescriptor(child, '__QVX_INTERNALS__')!.configurable).toBe(true)
  })

  it('ignores a parent of another origin', () => {
    const parent = new Proxy(
      {},
      {
        get() {
          throw new DOMException('Blocked a frame', 'SecurityError')
        },
      },
    )
    const child: Frame = { parent }
    expect(detectDesktop(child)).toBe(false)
  })

  it('works on a real jsdom window', () => {
    expect(detectDesktop(window as unknown as Frame)).toBe(false)
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { defineComponent, h, reactive } from 'vue'
import Splitter from '../../src/components/Splitter.vue'
import { clampSize, dragSize, keySize, type SplitterSide } from '../../src/components/splitter'
import { flush, mountApp, unmountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()

describe('the rules', () => {
  const bounds = { min: 100, max: 400 }
  it.each([
    // side, key, from → width
    { side: 'before', key: 'ArrowRight', from: 200, width: 220 },
    { side: 'before', key: 'ArrowLeft', from: 200, width: 180 },
    { side: 'before', key: 'ArrowLeft', from: 110, width: 100 },
    { side: 'before', key: 'ArrowRight', from: 395, width: 400 },
    { side: 'before', key: 'Home', from: 200, width: 100 },
    { side: 'before', key: 'End', from: 200, width: 400 },
    { side: 'after', key: 'ArrowRight', from: 200, width: 180 },
    { side: 'after', key: 'ArrowLeft', from: 200, width: 220 },
    { side: 'after', key: 'ArrowLeft', from: 390, width: 400 },
    { side: 'after', key: 'Home', from: 200, width: 400 },
    { side: 'after', key: 'End', from: 200, width: 100 },
    { side: 'before', key: 'ArrowRight', from: 200.4, width: 220 },
    { side: 'before', key: 'Enter', from: 200, width: null },
    { side: 'after', key: 'a', from: 200, width: null },
  ] as const)('$side: $key from $from gives $width', ({ side, key, from, width }) => {
    expect(keySize(key, from, bounds, side)).toBe(width)
  })

  it.each([
    { side: 'before', delta: 50, width: 250 },
    { side: 'before', delta: -50, width: 150 },
    { side: 'before', delta: 500, width: 400 },
    { side: 'after', delta: 50, width: 150 },
    { side: 'after', delta: -50.6, width: 251 },
    { side: 'after', delta: 500, width: 100 },
  ] as const)('$side: a drag of $delta px from 200 gives $width', ({ side, delta, width }) => {
    expect(dragSize(200, delta, bounds, side)).toBe(width)
  })

  it('lets the minimum win over a smaller maximum', () => {
    expect(clampSize(50, { min: 140, max: 0 })).toBe(140)
    expect(keySize('End', 300, { min: 140, max: 0 }, 'before')).toBe(140)
  })
})

/** A pane of `size` px beside a Splitter, as an owner keeps it: live on "resize", saved on "commit". */
function mountPane(initial: { size: number; min: number; max: number; side?: SplitterSide; valueNow?: number }) {
  const pane = reactive({ ...initial, resized: [] as number[], committed: [] as number[] })
  const Host = defineComponent(() => () =>
    h(Splitter, {
      size: pane.size,
      min: pane.min,
      max: pane.max,
      side: pane.side,
      valueNow: pane.valueNow,
      label: '调整宽度',
      'data-testid': 'splitter',
      onResize: (size: number) => {
        pane.resized.push(size)
        pane.size = size
      },
      onCommit: (size: number) => pane.committed.push(size),
    }),
  )
  const root = mountApp(Host)
  const element = root.querySelector('[data-testid="splitter"]') as HTMLElement
  return { pane, element }
}

// jsdom has no PointerEvent: a mouse event of the pointer's type carries what the Splitter reads.
function pointer(target: EventTarget, type: string, clientX: number, button = 0): MouseEvent {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX, button })
  target.dispatchEvent(event)
  return event
}

function key(target: EventTarget, name: string): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  return event
}

describe('Splitter', () => {
  it('is a focusable vertical separator that reports the width and its bounds, or the values given', async () => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400 })
    expect(element.getAttribute('role')).toBe('separator')
    expect(element.tabIndex).toBe(0)
    expect(element.getAttribute('aria-orientation')).toBe('vertical')
    expect(element.getAttribute('aria-label')).toBe('调整宽度')
    expect([element.getAttribute('aria-valuenow'), element.getAttribute('aria-valuemin'), element.getAttribute('aria-valuemax')]).toEqual(['200', '100', '400'])
    pane.valueNow = 700
    await flush(1)
    expect(element.getAttribute('aria-valuenow')).toBe('700')
  })

  it('follows a drag within the bounds, focuses itself and commits once at the end', async () => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400 })
    const down = pointer(element, 'pointerdown', 500)
    expect(down.defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(element)
    pointer(window, 'pointermove', 560)
    await flush(1)
    expect(pane.size).toBe(260)
    pointer(window, 'pointermove', 900)
    pointer(window, 'pointermove', 300)
    await flush(1)
    expect(pane.resized).toEqual([260, 400, 100])
    expect(pane.committed).toEqual([])
    // The bounds are read at every move: the owner's may change while the pointer is down.
    pane.min = 150
    await flush(1)
    pointer(window, 'pointermove', 300)
    expect(pane.resized.at(-1)).toBe(150)
    await flush(1)
    pointer(window, 'pointerup', 300)
    expect(pane.committed).toEqual([150])
    pointer(window, 'pointermove', 700)
    pointer(window, 'pointerup', 700)
    expect(pane.resized.length).toBe(4)
    expect(pane.committed).toEqual([150])
  })

  it('moves a pane right of it the other way, and ends on a cancelled pointer', async () => {
    const { pane, element } = mountPane({ size: 300, min: 100, max: 400, side: 'after' })
    pointer(element, 'pointerdown', 500)
    pointer(window, 'pointermove', 450)
    await flush(1)
    expect(pane.size).toBe(350)
    pointer(window, 'pointermove', 540)
    await flush(1)
    pointer(window, 'pointercancel', 540)
    expect(pane.committed).toEqual([260])
  })

  it('takes no drag from another button', () => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400 })
    const down = pointer(element, 'pointerdown', 500, 2)
    pointer(window, 'pointermove', 560)
    pointer(window, 'pointerup', 560)
    expect(down.defaultPrevented).toBe(false)
    expect(pane.resized).toEqual([])
    expect(pane.committed).toEqual([])
  })

  it('commits the width reached when it goes away during a drag, and leaves no listener', async () => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400 })
    pointer(element, 'pointerdown', 500)
    pointer(window, 'pointermove', 530)
    await flush(1)
    unmountApp()
    expect(pane.committed).toEqual([230])
    pointer(window, 'pointermove', 600)
    pointer(window, 'pointerup', 600)
    expect(pane.resized).toEqual([230])
    expect(pane.committed).toEqual([230])
  })

  it.each([
    // side, keys → widths committed one by one
    { side: 'before', keys: ['ArrowRight', 'ArrowRight', 'End', 'Home', 'ArrowLeft'], widths: [220, 240, 400, 100, 100] },
    { side: 'after', keys: ['ArrowLeft', 'ArrowRight', 'ArrowRight', 'Home', 'End'], widths: [220, 200, 180, 400, 100] },
  ] as const)('$side: keys move it by a step and to the ends, each committed', async ({ side, keys, widths }) => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400, side })
    for (const name of keys) {
      expect(key(element, name).defaultPrevented).toBe(true)
      await flush(1)
    }
    expect(pane.resized).toEqual(widths)
    expect(pane.committed).toEqual(widths)
    expect(element.getAttribute('aria-valuenow')).toBe(String(widths.at(-1)))
  })

  it('steps from the width last asked for when keys come faster than the owner renders', async () => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400 })
    for (const name of ['ArrowRight', 'ArrowRight', 'ArrowRight']) key(element, name)
    expect(pane.committed).toEqual([220, 240, 260])
    await flush(1)
    expect(element.getAttribute('aria-valuenow')).toBe('260')
    // The owner may keep another width than asked: the next step starts from what it shows.
    pane.size = 150
    await flush(1)
    key(element, 'ArrowRight')
    expect(pane.committed.at(-1)).toBe(170)
  })

  it('leaves other keys alone', () => {
    const { pane, element } = mountPane({ size: 200, min: 100, max: 400 })
    for (const name of ['Enter', 'Tab', 'ArrowUp', 'a']) expect(key(element, name).defaultPrevented).toBe(false)
    expect(pane.committed).toEqual([])
  })
})

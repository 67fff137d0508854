// @vitest-environment jsdom
// The message list keeps its end in view when it gets shorter (a card or panel opens under it)
// or its last message grows by itself, while the reader is at the end; not once they scrolled up.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { useStickyScroll } from '../../src/chat/stickyScroll'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()

/** A ResizeObserver whose callbacks the test runs; it records what is observed. */
class FakeResizeObserver {
  static all: FakeResizeObserver[] = []
  observed = new Set<Element>()
  constructor(readonly callback: () => void) {
    FakeResizeObserver.all.push(this)
  }
  observe(element: Element) {
    this.observed.add(element)
  }
  unobserve(element: Element) {
    this.observed.delete(element)
  }
  disconnect() {
    this.observed.clear()
  }
  static resize(element: Element) {
    for (const observer of FakeResizeObserver.all) if (observer.observed.has(element)) observer.callback()
  }
}

beforeEach(() => {
  FakeResizeObserver.all = []
  vi.stubGlobal('ResizeObserver', FakeResizeObserver)
})
afterEach(() => vi.unstubAllGlobals())

/** A list of `count` messages with a scroller of the given sizes (jsdom lays nothing out). */
function mountList(count: number) {
  const items = ref(Array.from({ length: count }, (_, i) => `m${i}`))
  const size = { scrollHeight: 1000, clientHeight: 300 }
  let api!: ReturnType<typeof useStickyScroll>
  const List = defineComponent(() => {
    const scroller = ref<HTMLElement | null>(null)
    api = useStickyScroll(scroller, [() => items.value.length])
    return () =>
      h(
        'div',
        { ref: scroller, 'data-testid': 'messages', onScroll: () => api.onScroll() },
        items.value.map((item) => h('article', { key: item, 'data-message': item }, item)),
      )
  })
  const root = mountApp(List)
  const scroller = root.querySelector<HTMLElement>('[data-testid="messages"]')!
  Object.defineProperty(scroller, 'scrollHeight', { get: () => size.scrollHeight })
  Object.defineProperty(scroller, 'clientHeight', { get: () => size.clientHeight })
  // The first report a browser's observer gives after observe().
  FakeResizeObserver.resize(scroller)
  return { items, size, scroller, api: () => api }
}

describe('useStickyScroll', () => {
  it.each([
    { name: 'at the end', scrollTop: 700, follows: true },
    { name: 'within the slack of the end', scrollTop: 660, follows: true },
    { name: 'scrolled up', scrollTop: 200, follows: false },
  ])('the list gets shorter while the reader is $name', async ({ scrollTop, follows }) => {
    const { size, scroller } = mountList(3)
    scroller.scrollTop = scrollTop
    scroller.dispatchEvent(new Event('scroll'))
    // A card opens under the list: it is 120 px shorter, and the browser keeps scrollTop.
    size.clientHeight = 180
    FakeResizeObserver.resize(scroller)
    expect(scroller.scrollTop).toBe(follows ? 1000 : scrollTop)
  })

  it.each([
    { name: 'at the end', scrollTop: 700, follows: true },
    { name: 'scrolled up', scrollTop: 200, follows: false },
  ])('the list gets shorter and the browser moves it (a scroll event before the resize) while the reader is $name', async ({ scrollTop, follows }) => {
    const { size, scroller } = mountList(3)
    scroller.scrollTop = scrollTop
    scroller.dispatchEvent(new Event('scroll'))
    // The live panel opens under the list: Chromium's scroll anchoring moves it by 2 px and
    // reports that scroll before the resize observer runs.
    size.clientHeight = 180
    scroller.scrollTop = scrollTop + 2
    scroller.dispatchEvent(new Event('scroll'))
    expect(scroller.scrollTop).toBe(follows ? 1000 : scrollTop + 2)
    FakeResizeObserver.resize(scroller)
    expect(scroller.scrollTop).toBe(follows ? 1000 : scrollTop + 2)
    // The scroll that follows is the reader's again.
    scroller.scrollTop = 300
    scroller.dispatchEvent(new Event('scroll'))
    size.scrollHeight = 1100
    FakeResizeObserver.resize(scroller)
    expect(scroller.scrollTop).toBe(300)
  })

  it('follows the last message when it grows by itself, and the new last one after a message is added', async () => {
    const { items, size, scroller, api } = mountList(2)
    await flush(1)
    scroller.scrollTop = 700
    scroller.dispatchEvent(new Event('scroll'))
    size.scrollHeight = 1100
    FakeResizeObserver.resize(scroller.lastElementChild!)
    expect(scroller.scrollTop).toBe(1100)

    items.value = [...items.value, 'm2']
    await flush(2)
    expect(scroller.scrollTop).toBe(1100)
    const last = scroller.lastElementChild!
    expect(last.getAttribute('data-message')).toBe('m2')
    size.scrollHeight = 1300
    FakeResizeObserver.resize(last)
    expect(scroller.scrollTop).toBe(1300)

    // Scrolled up, growth leaves the reader where they are; stick() follows the end again.
    scroller.scrollTop = 100
    scroller.dispatchEvent(new Event('scroll'))
    size.scrollHeight = 1400
    FakeResizeObserver.resize(last)
    expect(scroller.scrollTop).toBe(100)
    api().stick()
    await api().scrollToBottom()
    expect(scroller.scrollTop).toBe(1400)
  })
})

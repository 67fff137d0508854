// The message list follows a growing reply while the reader is at its end (within 48 px); once
// they scroll up it stays where they are until they come back or a turn starts.
//
// Growth is seen in three ways: the watched sources (a message added, the last reply's text),
// the last message's own box (a block that renders or unfolds later), and the list's height:
// a card or panel that opens under it (an approval, the live panel) makes it shorter, and the
// end stays in view rather than slipping under what opened.
//
// A scroll event that comes with a new visible height is the layout's, not the reader's: the
// browser may move the list (scroll anchoring) as it gets shorter and report that before the
// resize is observed. Such a scroll keeps following the end instead of counting as scrolling up.

import { nextTick, onBeforeUnmount, onMounted, watch, type Ref, type WatchSource } from 'vue'

export const kStickSlackPx = 48

/** `sources` are what grows the list (its length, the last reply's text). */
export function useStickyScroll(scroller: Ref<HTMLElement | null>, sources: WatchSource<unknown>[]) {
  let stickToBottom = true
  let observer: ResizeObserver | undefined
  let watchedLast: Element | null = null
  // The list's visible height when the reader's place was last judged.
  let viewport = -1

  function onScroll(): void {
    const element = scroller.value
    if (!element) return
    const resized = element.clientHeight !== viewport
    viewport = element.clientHeight
    if (resized && stickToBottom) {
      element.scrollTop = element.scrollHeight
      return
    }
    stickToBottom = element.scrollHeight - element.scrollTop - element.clientHeight < kStickSlackPx
  }

  function toEnd(): void {
    const element = scroller.value
    if (!element) return
    viewport = element.clientHeight
    if (stickToBottom) element.scrollTop = element.scrollHeight
  }

  /** Watches the list's last message for growth of its own (the list itself is always watched). */
  function watchLast(): void {
    const last = scroller.value?.lastElementChild ?? null
    if (!observer || last === watchedLast) return
    if (watchedLast) observer.unobserve(watchedLast)
    watchedLast = last
    if (last) observer.observe(last)
  }

  async function scrollToBottom(): Promise<void> {
    await nextTick()
    watchLast()
    toEnd()
  }

  /** Follows the end again (a conversation opened, a turn sent, a question asked). */
  function stick(): void {
    stickToBottom = true
  }

  /** Whether the list follows its end (the reader is there). */
  function following(): boolean {
    return stickToBottom
  }

  /** Puts the list at scroll offset `top` (where the reader was) and stops following the end. */
  async function placeAt(top: number): Promise<void> {
    await nextTick()
    const element = scroller.value
    if (!element) return
    viewport = element.clientHeight
    element.scrollTop = top
    stickToBottom = element.scrollHeight - element.scrollTop - element.clientHeight < kStickSlackPx
  }

  watch(sources, () => void scrollToBottom())

  onMounted(() => {
    const element = scroller.value
    if (!element) return
    viewport = element.clientHeight
    if (typeof ResizeObserver !== 'function') return
    observer = new ResizeObserver(toEnd)
    observer.observe(element)
    watchLast()
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    observer = undefined
    watchedLast = null
  })

  return { onScroll, scrollToBottom, stick, following, placeAt }
}

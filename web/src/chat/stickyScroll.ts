// The message list follows a growing reply while the reader is at its end (within 48 px); once
// they scroll up it stays where they are until they come back or a turn starts.

import { nextTick, watch, type Ref, type WatchSource } from 'vue'

/** `sources` are what grows the list (its length, the last reply's text). */
export function useStickyScroll(scroller: Ref<HTMLElement | null>, sources: WatchSource<unknown>[]) {
  let stickToBottom = true

  function onScroll(): void {
    const element = scroller.value
    if (!element) return
    stickToBottom = element.scrollHeight - element.scrollTop - element.clientHeight < 48
  }

  async function scrollToBottom(): Promise<void> {
    await nextTick()
    const element = scroller.value
    if (element && stickToBottom) element.scrollTop = element.scrollHeight
  }

  /** Follows the end again (a conversation opened, a turn sent). */
  function stick(): void {
    stickToBottom = true
  }

  watch(sources, () => void scrollToBottom())

  return { onScroll, scrollToBottom, stick }
}

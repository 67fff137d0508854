// @vitest-environment jsdom
// The chat's separator as the chat page shows it: the panel's width follows it, and the width
// chosen is kept under "qvx_chat_panel_width" once the drag ends or a key is taken.
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h, onMounted, ref } from 'vue'
import ChatCodePanel from '../../src/workspace/artifacts/ChatCodePanel.vue'
import { kPanelMin, kPanelWidthKey, useChatSplit, type ChatSplit } from '../../src/workspace/artifacts/chatSplit'
import { closeCodePanel, codePanel, openCodePanel } from '../../src/workspace/artifacts/codePanel'
import { memoryStore, type KeyValueStore } from '../../src/workspace/unsynced'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

// The workspace inside the panel is another suite's: here it is an empty stand-in.
vi.mock('../../src/workspace/WorkspacePanel.vue', () => ({ default: defineComponent(() => () => h('div')) }))

useMountedApp(() => closeCodePanel())

/** The chat page's split of a section `width` px wide, with the panel beside it. */
function mountChat(width: number, store: KeyValueStore) {
  let split!: ChatSplit
  const Page = defineComponent(() => {
    const section = ref<HTMLElement | null>(null)
    // jsdom lays nothing out: the section's width is the one given (set before the split measures it).
    onMounted(() => Object.defineProperty(section.value!, 'clientWidth', { value: width }))
    split = useChatSplit(section, () => codePanel.visible, store)
    return () => h('section', { ref: section }, [h(ChatCodePanel, { split })])
  })
  const root = mountApp(Page)
  const panel = () => root.querySelector('[data-testid="chat-code-panel"]') as HTMLElement
  const separator = () => root.querySelector('[data-testid="chat-split"]') as HTMLElement
  return { split: () => split, panel, separator }
}

function pointer(target: EventTarget, type: string, clientX: number): void {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX, button: 0 }))
}

describe("the chat's separator", () => {
  it('resizes the panel by drag and keys within its bounds and keeps the chosen width', async () => {
    const store = memoryStore()
    store.setItem(kPanelWidthKey, '500')
    openCodePanel({ pname: 'p', title: 'P' })
    const chat = mountChat(1115, store)
    await flush(2)
    expect(chat.panel().style.width).toBe('500px')
    const separator = chat.separator()
    expect(separator.getAttribute('aria-valuenow')).toBe(String(chat.split().layout.chat))

    pointer(separator, 'pointerdown', 600)
    pointer(window, 'pointermove', 550)
    await flush(1)
    expect(chat.panel().style.width).toBe('550px')
    expect(store.getItem(kPanelWidthKey)).toBe('500')
    pointer(window, 'pointermove', 5000)
    await flush(1)
    expect(chat.panel().style.width).toBe(`${kPanelMin}px`)
    pointer(window, 'pointerup', 5000)
    expect(store.getItem(kPanelWidthKey)).toBe(String(kPanelMin))

    separator.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true, cancelable: true }))
    await flush(1)
    expect(chat.panel().style.width).toBe(`${kPanelMin + 20}px`)
    expect(store.getItem(kPanelWidthKey)).toBe(String(kPanelMin + 20))
    separator.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true, cancelable: true }))
    await flush(1)
    const widest = chat.split().layout.panelMax
    expect(chat.panel().style.width).toBe(`${widest}px`)
    expect(store.getItem(kPanelWidthKey)).toBe(String(widest))
  })
})

// The chat page beside the workspace panel: how the chat's width is shared between the session
// list, the conversation and the panel, and the width the user chose with the separator (a
// Splitter right of the chat), kept for the next time.
//
// The conversation never gets narrower than kChatMin, so its composer stays usable. Where the
// session list would leave the panel less than kPanelRoomy, the list folds away (a toolbar
// button shows it as a drawer). Where even then the panel would get less than kPanelMin, it
// gives up room down to kPanelFloor; below that it lies over the chat.

import { computed, onBeforeUnmount, onMounted, reactive, watch, type Ref } from 'vue'
import { setToastsAtBottom } from '../../components/toast'
import { defaultStore, type KeyValueStore } from '../unsynced'
import { codePanel } from './codePanel'

export const kChatMin = 510
export const kPanelMin = 340
export const kPanelFloor = 280
export const kPanelRoomy = 560
export const kSessionList = 240
export const kSplitter = 6
export const kPanelWidthKey = 'qvx_chat_panel_width'

export interface SplitLayout {
  /** The session list keeps its column. */
  sessions: boolean
  /** The panel covers the chat (a window too narrow for both). */
  overlay: boolean
  /** The panel's width in px. */
  panel: number
  /** The chat's width (session list excluded) in px. */
  chat: number
  /** The panel's bounds at this width. */
  panelMin: number
  panelMax: number
}

/** The panel's width when the user chose none: a little more than half of the room. */
export function defaultPanelWidth(room: number): number {
  return Math.round((room - kSplitter) * 0.55)
}

/** How `width` px of the chat page are shared when the panel wants `wanted` px (none chosen: undefined). */
export function splitLayout(width: number, wanted: number | undefined): SplitLayout {
  if (width < kChatMin + kSplitter + kPanelFloor) {
    return { sessions: false, overlay: true, panel: width, chat: width, panelMin: width, panelMax: width }
  }
  const sessions = width - kSessionList - kSplitter - kChatMin >= kPanelRoomy
  const room = sessions ? width - kSessionList : width
  const panelMax = room - kSplitter - kChatMin
  const panelMin = Math.min(kPanelMin, panelMax)
  const panel = Math.min(panelMax, Math.max(panelMin, Math.round(wanted ?? defaultPanelWidth(room))))
  return { sessions, overlay: false, panel, chat: room - kSplitter - panel, panelMin, panelMax }
}

export function loadPanelWidth(store: KeyValueStore): number | undefined {
  const saved = Number(store.getItem(kPanelWidthKey) ?? Number.NaN)
  return Number.isFinite(saved) && saved > 0 ? saved : undefined
}

export function savePanelWidth(store: KeyValueStore, width: number): void {
  try {
    store.setItem(kPanelWidthKey, String(Math.round(width)))
  } catch (error) {
    console.error('saving the panel width failed', error)
  }
}

export interface ChatSplit {
  /** The panel is shown. */
  readonly open: boolean
  readonly layout: SplitLayout
  /** The folded session list is shown as a drawer. */
  drawer: boolean
  /** Shows the panel `width` px wide (kept within the layout's bounds) while the separator moves. */
  resize(width: number): void
  /** Shows the panel `width` px wide and keeps that width for the next time. */
  choose(width: number): void
}

/**
 * The split of the chat page `section` while `open()` is true. The section's width is followed
 * live; the chosen width is saved in `store` by `choose` (the separator's "commit": the end of
 * a drag, a key).
 */
export function useChatSplit(section: Ref<HTMLElement | null>, open: () => boolean, store: KeyValueStore = defaultStore()): ChatSplit {
  const state = reactive({ width: 0, wanted: loadPanelWidth(store), drawer: false })
  const layout = computed(() => splitLayout(state.width, state.wanted))
  let observer: ResizeObserver | undefined

  const measure = () => {
    state.width = section.value?.clientWidth ?? 0
  }
  onMounted(() => {
    measure()
    if (typeof ResizeObserver !== 'undefined' && section.value) {
      observer = new ResizeObserver(measure)
      observer.observe(section.value)
    }
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    setToastsAtBottom(false)
  })
  watch(open, () => (state.drawer = false))
  // The chat's notice lane lies under the panel where it covers the chat (also full screen).
  watch(() => open() && (layout.value.overlay || codePanel.fullscreen), setToastsAtBottom, { immediate: true })
  watch(() => layout.value.sessions, () => (state.drawer = false))

  const choose = (panel: number) => {
    state.wanted = panel
    savePanelWidth(store, panel)
  }

  const split = reactive({
    open: computed(open),
    layout,
    drawer: computed({ get: () => state.drawer, set: (value: boolean) => (state.drawer = value) }),
    resize(panel: number) {
      state.wanted = panel
    },
    choose,
  })
  return split
}

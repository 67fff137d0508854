import { describe, expect, it } from 'vitest'
import { keySize } from '../../src/components/splitter'
import {
  kChatMin, kPanelFloor, kPanelMin, kPanelWidthKey, loadPanelWidth, savePanelWidth, splitLayout, type SplitLayout,
} from '../../src/workspace/artifacts/chatSplit'
import { memoryStore } from '../../src/workspace/unsynced'

describe('splitLayout', () => {
  it.each([
    // section width, wanted → sessions, overlay, panel, chat
    { width: 1755, wanted: undefined, sessions: true, overlay: false, panel: 830, chat: 679 },
    { width: 1320, wanted: undefined, sessions: true, overlay: false, panel: 564, chat: kChatMin },
    { width: 1755, wanted: 2000, sessions: true, overlay: false, panel: 1509 - kChatMin, chat: kChatMin },
    { width: 1115, wanted: undefined, sessions: false, overlay: false, panel: 599, chat: kChatMin },
    { width: 1115, wanted: 100, sessions: false, overlay: false, panel: kPanelMin, chat: 1115 - 6 - kPanelMin },
    { width: 859, wanted: 400, sessions: false, overlay: false, panel: 343, chat: kChatMin },
    { width: 830, wanted: undefined, sessions: false, overlay: false, panel: 314, chat: kChatMin },
    { width: 795, wanted: 400, sessions: false, overlay: true, panel: 795, chat: 795 },
  ])('$width px, wanted $wanted', ({ width, wanted, sessions, overlay, panel, chat }) => {
    const layout = splitLayout(width, wanted)
    expect({ sessions: layout.sessions, overlay: layout.overlay, panel: layout.panel, chat: layout.chat }).toEqual({ sessions, overlay, panel, chat })
    if (!overlay) {
      expect(layout.chat).toBeGreaterThanOrEqual(kChatMin)
      expect(layout.panel).toBeGreaterThanOrEqual(kPanelFloor)
    }
  })
})

// The panel lies right of its separator: the keys move the separator, so ArrowLeft widens the panel.
const splitKey = (key: string, layout: SplitLayout) => keySize(key, layout.panel, { min: layout.panelMin, max: layout.panelMax }, 'after')

describe('a key on the separator', () => {
  const layout = splitLayout(1115, 500)
  it.each([
    { key: 'ArrowLeft', panel: 520 },
    { key: 'ArrowRight', panel: 480 },
    { key: 'Home', panel: layout.panelMax },
    { key: 'End', panel: kPanelMin },
    { key: 'Enter', panel: null },
  ])('$key → $panel', ({ key, panel }) => {
    expect(splitKey(key, layout)).toBe(panel)
  })

  it('stays within the bounds', () => {
    expect(splitKey('ArrowLeft', splitLayout(1115, 10_000))).toBe(splitLayout(1115, 10_000).panelMax)
    expect(splitKey('ArrowRight', splitLayout(1115, 0))).toBe(kPanelMin)
  })
})

describe('the chosen width', () => {
  it.each([
    { stored: null, width: undefined },
    { stored: '612', width: 612 },
    { stored: 'wide', width: undefined },
    { stored: '-3', width: undefined },
  ])('"$stored" loads as $width', ({ stored, width }) => {
    const store = memoryStore()
    if (stored !== null) store.setItem(kPanelWidthKey, stored)
    expect(loadPanelWidth(store)).toBe(width)
  })

  it('is saved as whole pixels', () => {
    const store = memoryStore()
    savePanelWidth(store, 480.6)
    expect(store.getItem(kPanelWidthKey)).toBe('481')
  })
})

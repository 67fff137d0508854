// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { decideContextMenu, installContextMenu } from '../../src/host/contextMenu'
import { externalLinkOf, installExternalLinks } from '../../src/host/links'
import { decideTitleBar, installTitleBar } from '../../src/host/titleBar'
import { followTheme, isDarkTheme, setThemeSetting, themeSetting } from '../../src/host/theme'

beforeEach(() => {
  document.body.innerHTML = `
    <p id="plain">Some text <span id="inner">inside</span></p>
    <div style="user-select: none"><span id="unselectable">x</span><div style="user-select: text"><span id="reselected">y</span></div></div>
    <button id="button"><span id="in-button">b</span></button>
    <a id="link" href="https://example.test/page">l</a>
    <div data-no-context-menu><span id="marked">m</span></div>
    <input id="text" type="text" value="hello">
    <input id="password" type="password" value="secret">
    <input id="readonly" type="text" value="fixed" readonly>
    <input id="disabled" type="text" value="x" disabled>
    <input id="checkbox" type="checkbox">
    <textarea id="area">line</textarea>
    <div id="editable" contenteditable="true">edit me</div>
  `
})
afterEach(() => {
  window.getSelection()?.removeAllRanges()
  document.body.replaceChildren()
})

function select(id: string): void {
  const range = document.createRange()
  range.selectNodeContents(document.getElementById(id)!)
  window.getSelection()!.removeAllRanges()
  window.getSelection()!.addRange(range)
}

function selectInField(id: string, start: number, end: number): void {
  ;(document.getElementById(id) as HTMLInputElement).setSelectionRange(start, end)
}

describe('context menu decisions', () => {
  it.each([
    ['text field with a selection', 'text', () => selectInField('text', 0, 3), { copy: true, paste: true }],
    ['text field without a selection', 'text', () => selectInField('text', 2, 2), { copy: false, paste: true }],
    ['password with a selection: paste only', 'password', () => selectInField('password', 0, 4), { copy: false, paste: true }],
    ['read-only field', 'readonly', () => selectInField('readonly', 0, 3), { copy: true, paste: false }],
    ['disabled field', 'disabled', () => {}, null],
    ['checkbox', 'checkbox', () => {}, null],
    ['textarea with a selection', 'area', () => selectInField('area', 0, 2), { copy: true, paste: true }],
    ['editable element with a selection', 'editable', () => select('editable'), { copy: true, paste: true }],
    ['editable element without a selection', 'editable', () => {}, { copy: false, paste: true }],
    ['plain text with a selection', 'inner', () => select('plain'), { copy: true, paste: false }],
    ['plain text without a selection', 'inner', () => {}, null],
    ['user-select none', 'unselectable', () => select('plain'), null],
    ['user-select text under none', 'reselected', () => select('plain'), { copy: true, paste: false }],
    ['inside a button', 'in-button', () => select('plain'), null],
    ['a link', 'link', () => select('plain'), null],
    ['data-no-context-menu', 'marked', () => select('plain'), null],
  ])('%s', (_name, id, prepare, expected) => {
    prepare()
    expect(decideContextMenu(document.getElementById(id))).toEqual(expected)
  })

  it('no target: no menu', () => {
    expect(decideContextMenu(undefined)).toBeNull()
    expect(decideContextMenu(document.createTextNode('x'))).toBeNull()
  })

  it('the web view menu is always suppressed; the host menu only where decided; failures logged', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const shown: unknown[] = []
    installContextMenu(window, async (decision) => {
      shown.push(decision)
      throw '窗口不存在'
    })
    const onButton = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, composed: true })
    document.getElementById('button')!.dispatchEvent(onButton)
    expect(onButton.defaultPrevented).toBe(true)
    expect(shown).toEqual([])
    select('plain')
    document.getElementById('inner')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, composed: true }))
    expect(shown).toEqual([{ copy: true, paste: false }])
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(errors).toHaveBeenCalled()
    errors.mockRestore()
  })
})

describe('external link decisions', () => {
  const origin = location.origin
  function anchor(href: string): HTMLElement {
    const a = document.createElement('a')
    a.setAttribute('href', href)
    const span = document.createElement('span')
    a.append(span)
    document.body.append(a)
    return span
  }

  it.each([
    ['https://example.test/a', 'https://example.test/a'],
    ['HTTP://Example.test/B', 'http://example.test/B'],
    ['mailto:a@example.test', null],
    ['javascript:void(0)', null],
    ['#/settings', null],
    [`${location.origin}/index.html#/x`, null],
  ])('%s → %s', (href, expected) => {
    expect(externalLinkOf(anchor(href), origin)).toBe(expected)
  })

  it('a link of the page origin stays in the page', () => {
    expect(externalLinkOf(anchor('http://127.0.0.1:9/x'), 'http://127.0.0.1:9')).toBeNull()
  })

  it('a click opens the system browser and keeps the page; a handled click is left alone', () => {
    const opened: string[] = []
    installExternalLinks(window, async (url) => void opened.push(url))
    const target = anchor('https://example.test/out')
    const click = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true })
    target.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    expect(opened).toEqual(['https://example.test/out'])
    const handled = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true })
    target.addEventListener('click', (event) => event.preventDefault())
    target.dispatchEvent(handled)
    expect(opened).toHaveLength(1)
  })
})

describe('title bar decisions', () => {
  beforeEach(() => {
    document.body.innerHTML = `
      <div class="__title_bar__"><span id="title">T</span><button id="close">x</button><span data-no-drag><span id="nodrag">n</span></span><input id="field"></div>
      <div id="outside">o</div>`
  })

  it.each([
    ['mousedown', 'title', 0, 1, 'startDragging'],
    ['mousedown', 'title', 2, 1, null],
    ['mousedown', 'title', 0, 2, null],
    ['mousedown', 'close', 0, 1, null],
    ['mousedown', 'nodrag', 0, 1, null],
    ['mousedown', 'field', 0, 1, null],
    ['mousedown', 'outside', 0, 1, null],
    ['dblclick', 'title', 0, 2, 'toggleMaximize'],
    ['dblclick', 'close', 0, 2, null],
    ['click', 'title', 0, 1, null],
  ])('%s on %s (button %d, count %d) → %s', (type, id, button, detail, expected) => {
    expect(decideTitleBar({ type, button, detail, target: document.getElementById(id) })).toBe(expected)
  })

  it('a double click on the bar prevents the default and maximises', () => {
    const actions: string[] = []
    installTitleBar(window, async (action) => void actions.push(action))
    const dbl = new MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2 })
    document.getElementById('title')!.dispatchEvent(dbl)
    document.getElementById('title')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }))
    expect(dbl.defaultPrevented).toBe(true)
    expect(actions).toEqual(['toggleMaximize', 'startDragging'])
  })
})

describe('theme', () => {
  it.each([
    ['dark', false, true],
    ['dark', true, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('setting %s with a dark preference %s is dark: %s', (setting, prefers, dark) => {
    expect(isDarkTheme(setting, prefers)).toBe(dark)
  })

  it('tells the host "dark" or "light" only, at start and on every change, and sets the class', () => {
    const listeners: ((event: MediaQueryListEvent) => void)[] = []
    const media = {
      matches: true,
      addEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => listeners.push(fn),
      removeEventListener: () => {},
    } as unknown as MediaQueryList
    const sent: string[] = []
    setThemeSetting('system')
    const stop = followTheme({ root: document.documentElement, media, setTheme: (theme) => sent.push(theme) })
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    listeners[0]!({ matches: false } as MediaQueryListEvent)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    setThemeSetting('dark')
    setThemeSetting('light')
    expect(sent).toEqual(['dark', 'light', 'dark', 'light'])
    expect(JSON.parse(localStorage.getItem('app_setting')!).data.style.theme).toBe('light')
    expect(themeSetting.value).toBe('light')
    stop()
  })
})

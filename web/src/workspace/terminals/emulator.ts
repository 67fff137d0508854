// The terminal emulator of a workspace terminal: xterm.js with the fit and web-link add-ons,
// behind the small interface the terminal manager drives (tests give it a recording fake).

import { Terminal, type ITheme } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { WebLinksAddon } from '@xterm/addon-web-links'
import { readAppSetting } from '../../shared/appSetting'

export interface TerminalEmulator {
  readonly cols: number
  readonly rows: number
  write(data: string): void
  onData(listener: (data: string) => void): void
  onResize(listener: (size: { cols: number; rows: number }) => void): void
  /** Shows the emulator in `element` (once). */
  open(element: HTMLElement): void
  /** Fits the emulator to its element, keeping the bottom or the line in view. */
  fit(): void
  clear(): void
  focus(): void
  dispose(): void
}

export type EmulatorFactory = () => TerminalEmulator

export type TerminalScheme = 'green' | 'dark' | 'light'

export const kSchemes: Record<TerminalScheme, ITheme> = {
  green: { background: '#080d0a', foreground: '#91e8a5', cursor: '#a8f3b7', selectionBackground: '#265239' },
  dark: { background: '#0d1117', foreground: '#e6edf3', cursor: '#f0f6fc' },
  light: { background: '#f8fafc', foreground: '#17212e', cursor: '#17212e', selectionBackground: '#bfdbfe' },
}

/** The scheme chosen in the application setting (data.style.terminal), "green" by default. */
export function terminalScheme(): TerminalScheme {
  const chosen = readAppSetting().data?.style?.terminal
  return chosen === 'dark' || chosen === 'light' ? chosen : 'green'
}

/** Opens http and https links in a new window without an opener; other schemes are ignored. */
export function openWebLink(uri: string, open: (url: string, target: string, features: string) => unknown = (u, t, f) => window.open(u, t, f)): boolean {
  let url: URL
  try {
    url = new URL(uri)
  } catch {
    return false
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false
  open(url.href, '_blank', 'noopener,noreferrer')
  return true
}

/**
 * The page's font list for code (the property `--qvx-font-code` of components/code.css, which
 * the terminal panel loads), as the emulator needs it: a list, not a CSS variable. Undefined
 * where the style sheet is not loaded.
 */
export function codeFontFamily(root: Element | null = globalThis.document?.documentElement ?? null): string | undefined {
  const list = root ? getComputedStyle(root).getPropertyValue('--qvx-font-code').trim() : ''
  return list === '' ? undefined : list
}

export function createXtermEmulator(): TerminalEmulator {
  const fontFamily = codeFontFamily()
  const terminal = new Terminal({
    theme: kSchemes[terminalScheme()],
    ...(fontFamily === undefined ? {} : { fontFamily }),
    fontSize: 13,
    cursorBlink: true,
    scrollback: 2000,
    allowProposedApi: false,
  })
  const fitAddon = new FitAddon()
  terminal.loadAddon(fitAddon)
  terminal.loadAddon(new WebLinksAddon((_event, uri) => void openWebLink(uri)))
  terminal.onSelectionChange(() => {
    if (terminal.hasSelection() && terminal.getSelection().trim() === '') terminal.clearSelection()
  })
  let element: HTMLElement | undefined
  return {
    get cols() {
      return terminal.cols
    },
    get rows() {
      return terminal.rows
    },
    write: (data) => terminal.write(data),
    onData: (listener) => void terminal.onData(listener),
    onResize: (listener) => void terminal.onResize(listener),
    open(target) {
      if (element) return
      element = target
      terminal.open(target)
    },
    fit() {
      if (!element || element.clientWidth === 0 || element.clientHeight === 0) return
      const buffer = terminal.buffer.active
      const atBottom = buffer.viewportY >= buffer.baseY
      const line = buffer.viewportY
      const cols = terminal.cols
      fitAddon.fit()
      if (atBottom) terminal.scrollToBottom()
      else if (terminal.cols === cols) terminal.scrollToLine(line)
    },
    clear: () => terminal.clear(),
    focus: () => terminal.focus(),
    dispose: () => terminal.dispose(),
  }
}

// The editor tabs of one project.

import { bytesToWrite } from '../runtime/encoding'
import { classifyFile, languageOf, type FilePreview } from './classify'
import { baseName, isAbsoluteHostPath, relativePath } from './paths'

export interface EditorTab {
  id: string
  name: string
  path: string
  displayName: string
  content: string
  language: string
  active: boolean
  modified: boolean
  /** The text the file holds as far as this tab knows; null when the file is gone. */
  savedContent: string | null
  preview: FilePreview | null
  outsideWorkspace: boolean
  line?: number
  column?: number
}

/** What the tabs use of the project's container. */
export interface TabFiles {
  readonly readOnly: boolean
  readFile(path: string): Promise<Uint8Array | string>
  writeTextFile(path: string, content: string): Promise<void>
  on(event: 'file-change', callback: (kind: string, path: string, extra?: { dest?: string }) => void): () => void
}

export type Confirm = (text: string) => boolean | Promise<boolean>

export const unsavedOne = (name: string) => `"${name}" has unsaved changes. Do you want to save it?`
export const unsavedMany = (count: number) => `${count} files have unsaved changes. Do you want to save them?`
export const deletedUnsaved = (name: string) => `"${name}" has been deleted but has unsaved changes. This will be lost.`

/** Each tab's name, prefixed with as many parent folders as it takes to differ from other tabs of that name. */
export function displayNames(paths: string[]): string[] {
  const parts = paths.map((path) => relativePath(path).split('/').filter(Boolean))
  return parts.map((mine, index) => {
    const name = mine[mine.length - 1] ?? ''
    const others = parts.filter((other, at) => at !== index && other[other.length - 1] === name)
    if (others.length === 0) return name
    for (let take = 2; take <= mine.length; take++) {
      const suffix = mine.slice(-take).join('/')
      if (others.every((other) => other.slice(-take).join('/') !== suffix)) return suffix
    }
    return mine.join('/')
  })
}

function newId(): string {
  return `tab-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`
}

interface SaveState {
  chain: Promise<void>
  inFlight: number
  /** Texts this tab wrote, newest last: a watcher echo of one of them is not an outside change. */
  written: string[]
}

const kEchoMemory = 16

export class ProjectTabs {
  static readonly contentTabs = new Map<string, ProjectTabs>()

  static obtain(project: string, files: TabFiles, confirm?: Confirm): ProjectTabs {
    let tabs = ProjectTabs.contentTabs.get(project)
    if (!tabs || tabs.destroyed) {
      tabs = new ProjectTabs(files, confirm)
      ProjectTabs.contentTabs.set(project, tabs)
    }
    return tabs
  }

  tabs: EditorTab[] = []
  destroyed = false
  private readonly saves = new Map<string, SaveState>()
  private readonly listeners = new Set<() => void>()
  private readonly offFileChange: () => void

  constructor(
    private readonly files: TabFiles,
    private readonly confirm: Confirm = (text) => globalThis.confirm(text),
  ) {
    this.offFileChange = files.on('file-change', (kind, path, extra) => {
      this.onFileChange(kind, path, extra).catch((error: unknown) => console.error('updating a tab after a file change failed', error))
    })
  }

  /** Calls `listener` after every change of the tabs. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener()
  }

  get active(): EditorTab | undefined {
    return this.tabs.find((tab) => tab.active)
  }

  find(path: string): EditorTab | undefined {
    const key = isAbsoluteHostPath(path) ? path : relativePath(path)
    return this.tabs.find((tab) => tab.path === key)
  }

  private renumber(): void {
    const names = displayNames(this.tabs.map((tab) => tab.path))
    this.tabs.forEach((tab, index) => (tab.displayName = names[index]!))
  }

  activate(id: string): void {
    for (const tab of this.tabs) tab.active = tab.id === id
    this.changed()
  }

  async openFile(path: string, line?: number, column?: number): Promise<EditorTab> {
    const outside = isAbsoluteHostPath(path)
    const key = outside ? path : relativePath(path)
    const open = this.find(key)
    if (open) {
      if (line !== undefined) open.line = line
      if (column !== undefined) open.column = column
      this.activate(open.id)
      return open
    }
    const read = await this.files.readFile(key)
    const bytes = bytesToWrite(read)
    const name = baseName(key)
    const shown = classifyFile(name, bytes)
    const tab: EditorTab = {
      id: newId(),
      name,
      path: key,
      displayName: name,
      content: shown.kind === 'text' ? shown.text : '',
      language: languageOf(name),
      active: true,
      modified: false,
      savedContent: shown.kind === 'text' ? shown.text : '',
      preview: shown.kind === 'preview' ? shown.preview : null,
      outsideWorkspace: outside,
      line,
      column,
    }
    // Opened twice while reading: the first tab wins.
    const raced = this.find(key)
    if (raced) {
      this.activate(raced.id)
      return raced
    }
    for (const other of this.tabs) other.active = false
    this.tabs.push(tab)
    this.renumber()
    this.changed()
    return tab
  }

  /** True when the tab's text can be written back: a text file of the project, not read-only. */
  canSave(tab: EditorTab): boolean {
    return !this.files.readOnly && !tab.preview && !tab.outsideWorkspace
  }

  updateContent(id: string, content: string): void {
    const tab = this.tabs.find((item) => item.id === id)
    if (!tab || this.files.readOnly || tab.preview) return
    tab.content = content
    tab.modified = content !== tab.savedContent
    this.changed()
  }

  private saveState(id: string): SaveState {
    let state = this.saves.get(id)
    if (!state) this.saves.set(id, (state = { chain: Promise.resolve(), inFlight: 0, written: [] }))
    return state
  }

  /**
   * Writes the tab's current text. Saves of one tab run in order; each marks as saved the text
   * it wrote, so a later keystroke stays modified. Answers false when the write failed (the tab
   * stays modified) or the tab cannot be saved.
   */
  saveFile(id?: string): Promise<boolean> {
    const tab = id ? this.tabs.find((item) => item.id === id) : this.active
    if (!tab || !this.canSave(tab)) return Promise.resolve(false)
    const text = tab.content
    const state = this.saveState(tab.id)
    state.inFlight++
    const run = state.chain.then(async () => {
      try {
        await this.files.writeTextFile(tab.path, text)
        tab.savedContent = text
        state.written.push(text)
        if (state.written.length > kEchoMemory) state.written.shift()
        tab.modified = tab.content !== text
        return true
      } catch (error) {
        console.error('saving a file failed', error)
        return false
      } finally {
        state.inFlight--
        this.changed()
      }
    })
    state.chain = run.then(() => undefined)
    return run
  }

  private remove(tab: EditorTab): void {
    const index = this.tabs.indexOf(tab)
    if (index < 0) return
    this.tabs.splice(index, 1)
    this.saves.delete(tab.id)
    if (tab.active && this.tabs.length > 0) this.tabs[Math.min(index, this.tabs.length - 1)]!.active = true
    this.renumber()
    this.changed()
  }

  /** Closes a tab, asking first whether to save a modified one; a failed save keeps it open. */
  async closeTab(id: string): Promise<void> {
    const tab = this.tabs.find((item) => item.id === id)
    if (!tab) return
    if (tab.modified && (await this.confirm(unsavedOne(tab.name)))) {
      if (!(await this.saveFile(tab.id))) return
    }
    this.remove(tab)
  }

  private async closeMany(closing: EditorTab[]): Promise<void> {
    const modified = closing.filter((tab) => tab.modified)
    const keep = new Set<EditorTab>()
    if (modified.length > 0 && (await this.confirm(unsavedMany(modified.length)))) {
      const saved = await Promise.all(modified.map((tab) => this.saveFile(tab.id)))
      modified.forEach((tab, index) => saved[index] || keep.add(tab))
    }
    for (const tab of closing) if (!keep.has(tab)) this.remove(tab)
  }

  closeOthers(id: string): Promise<void> {
    return this.closeMany(this.tabs.filter((tab) => tab.id !== id))
  }

  closeAll(): Promise<void> {
    return this.closeMany([...this.tabs])
  }

  private async reread(tab: EditorTab): Promise<void> {
    const state = this.saveState(tab.id)
    if (tab.modified || state.inFlight > 0) return
    const read = await this.files.readFile(tab.path)
    if (!this.tabs.includes(tab) || tab.modified || state.inFlight > 0) return
    const bytes = bytesToWrite(read)
    const shown = classifyFile(tab.name, bytes)
    if (shown.kind === 'preview') {
      if (tab.preview) tab.preview = shown.preview
      this.changed()
      return
    }
    if (shown.text === tab.content) return
    // The echo of an older save of this tab: the newer text is already written.
    if (state.written.includes(shown.text)) return
    state.written = []
    tab.content = shown.text
    tab.savedContent = shown.text
    this.changed()
  }

  async onFileChange(kind: string, path: string, extra?: { dest?: string }): Promise<void> {
    const rel = relativePath(path)
    if (kind === 'change') {
      const tab = this.find(rel)
      if (tab) await this.reread(tab)
    } else if (kind === 'remove') {
      for (const tab of this.tabs.filter((item) => item.path === rel || item.path.startsWith(`${rel}/`))) {
        if (tab.modified && !(await this.confirm(deletedUnsaved(tab.name)))) {
          // Kept: the next save writes the file again.
          tab.savedContent = null
          tab.modified = true
          this.changed()
          continue
        }
        this.remove(tab)
      }
    } else if (kind === 'rename' && extra?.dest) {
      const dest = relativePath(extra.dest)
      for (const tab of this.tabs.filter((item) => item.path === rel || item.path.startsWith(`${rel}/`))) {
        tab.path = dest + tab.path.slice(rel.length)
        tab.name = baseName(tab.path)
        tab.language = languageOf(tab.name)
        this.renumber()
        this.changed()
        if (!tab.preview && !tab.modified) await this.reread(tab).catch((error: unknown) => console.error('reading a renamed file failed', error))
      }
    }
  }

  destroy(): void {
    this.destroyed = true
    this.offFileChange()
    this.listeners.clear()
    this.tabs = []
  }

  release(project: string): void {
    if (ProjectTabs.contentTabs.get(project) === this) ProjectTabs.contentTabs.delete(project)
  }
}

import { describe, expect, it } from 'vitest'
import { classifyFile, languageOf } from '../../src/workspace/classify'
import { deletedUnsaved, displayNames, ProjectTabs, unsavedMany, unsavedOne, type TabFiles } from '../../src/workspace/tabs'
import { useChineseTexts } from '../support/language'

useChineseTexts()

type Handler = (kind: string, path: string, extra?: { dest?: string }) => void

/** Files in memory; writes can be held until the test lets them finish. */
class Files implements TabFiles {
  readOnly = false
  readonly content = new Map<string, string>()
  readonly writes: Array<{ path: string; text: string; finish(): void; fail(error: Error): void }> = []
  holdWrites = false
  failWrites = false
  private handler: Handler = () => undefined

  async readFile(path: string): Promise<Uint8Array> {
    const text = this.content.get(path)
    if (text === undefined) throw new Error(`missing ${path}`)
    return new TextEncoder().encode(text)
  }

  writeTextFile(path: string, text: string): Promise<void> {
    if (this.failWrites) return Promise.reject(new Error('Permission denied (os error 13)'))
    return new Promise((resolve, reject) => {
      const finish = () => {
        this.content.set(path, text)
        resolve()
      }
      if (this.holdWrites) this.writes.push({ path, text, finish, fail: reject })
      else finish()
    })
  }

  on(_event: 'file-change', callback: Handler): () => void {
    this.handler = callback
    return () => undefined
  }

  /** A watcher echo as the container reports it. */
  async change(kind: string, path: string, extra?: { dest?: string }, tabs?: ProjectTabs): Promise<void> {
    if (tabs) await tabs.onFileChange(kind, path, extra)
    else this.handler(kind, path, extra)
  }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('classification', () => {
  const utf8 = (text: string) => new TextEncoder().encode(text)
  it.each([
    ['a.txt', 'text', utf8('hello\n\ttab\r\n')],
    ['a.md', 'text', utf8('form feed \u000c is text')],
    ['nul.txt', 'binary', Uint8Array.of(0x61, 0x00, 0x62)],
    ['esc.log', 'binary', utf8('colour \u001b[0m')],
    ['del.txt', 'text', utf8('delete \u007f stays text')],
    ['cr-vt.txt', 'text', utf8('cr \r vt \u000b')],
    ['so.txt', 'binary', utf8('shift out \u000e')],
    ['us.txt', 'binary', utf8('unit separator \u001f')],
    ['latin1.txt', 'binary', Uint8Array.of(0x63, 0x61, 0x66, 0xe9)],
    ['overlong.txt', 'binary', Uint8Array.of(0xc0, 0xaf)],
    ['chinese.txt', 'text', utf8('中文 ✓')],
    ['logo.PNG', 'image', utf8('text but png')],
    ['doc.pdf', 'pdf', utf8('%PDF')],
    ['sheet.xlsx', 'xlsx', utf8('x')],
    ['font.woff2', 'binary', utf8('x')],
    ['archive.zip', 'binary', utf8('plain')],
    ['noext', 'text', utf8('plain')],
  ])('%s is shown as %s', (name, expected, bytes) => {
    const shown = classifyFile(name, bytes)
    expect(shown.kind === 'text' ? 'text' : shown.preview.format).toBe(expected)
  })

  it('gives images their MIME type', () => {
    const shown = classifyFile('a.svg', new Uint8Array())
    expect(shown.kind === 'preview' && shown.preview.imageMimeType).toBe('image/svg+xml')
  })

  it.each([
    ['a.tsx', 'typescript'], ['a.JS', 'javascript'], ['a.yml', 'yaml'], ['a.rs', 'rust'], ['a.sh', 'shell'], ['Makefile', 'text'], ['a.conf', 'conf'],
  ])('%s has language %s', (name, language) => {
    expect(languageOf(name)).toBe(language)
  })
})

describe('display names', () => {
  it.each([
    [['/a/index.ts'], ['index.ts']],
    [['/src/index.ts', '/lib/index.ts'], ['src/index.ts', 'lib/index.ts']],
    [['/a/x/index.ts', '/b/x/index.ts', '/c.ts'], ['a/x/index.ts', 'b/x/index.ts', 'c.ts']],
    [['/x/index.ts', '/a/x/index.ts'], ['x/index.ts', 'a/x/index.ts']],
    [['/a/b.ts', '/a/c.ts'], ['b.ts', 'c.ts']],
  ])('%j → %j', (paths, names) => {
    expect(displayNames(paths)).toEqual(names)
  })
})

describe('tabs', () => {
  it('opens once, saves to the files and keeps a failed save modified', async () => {
    const files = new Files()
    files.content.set('/a.ts', 'one')
    const tabs = new ProjectTabs(files, () => true)
    const tab = await tabs.openFile('/workspace/a.ts', 3)
    expect(await tabs.openFile('/a.ts')).toBe(tab)
    expect(tab).toMatchObject({ name: 'a.ts', path: '/a.ts', language: 'typescript', modified: false, line: 3, active: true })
    tabs.updateContent(tab.id, 'two')
    expect(tab.modified).toBe(true)
    expect(await tabs.saveFile()).toBe(true)
    expect(files.content.get('/a.ts')).toBe('two')
    expect(tab.modified).toBe(false)
    files.failWrites = true
    tabs.updateContent(tab.id, 'three')
    expect(await tabs.saveFile(tab.id)).toBe(false)
    expect(tab.modified).toBe(true)
    expect(files.content.get('/a.ts')).toBe('two')
  })

  it('asks before closing modified tabs, with the exact texts', async () => {
    const files = new Files()
    for (const name of ['/a.ts', '/b.ts', '/c.ts']) files.content.set(name, '')
    const asked: string[] = []
    const answers = [false, true]
    const tabs = new ProjectTabs(files, (text) => (asked.push(text), answers.shift() ?? false))
    const [a, b, c] = [await tabs.openFile('/a.ts'), await tabs.openFile('/b.ts'), await tabs.openFile('/c.ts')]
    tabs.updateContent(a.id, 'A')
    tabs.updateContent(b.id, 'B')
    await tabs.closeTab(c.id)
    expect(tabs.tabs.map((tab) => tab.name)).toEqual(['a.ts', 'b.ts'])
    expect(tabs.active?.name).toBe('b.ts')
    await tabs.closeTab(a.id)
    expect(files.content.get('/a.ts')).toBe('')
    await tabs.openFile('/a.ts')
    tabs.updateContent(tabs.active!.id, 'A2')
    await tabs.closeAll()
    expect(asked).toEqual([unsavedOne('a.ts'), unsavedMany(2)])
    expect(asked).toEqual(['"a.ts" has unsaved changes. Do you want to save it?', '2 files have unsaved changes. Do you want to save them?'])
    expect(files.content.get('/a.ts')).toBe('A2')
    expect(files.content.get('/b.ts')).toBe('B')
    expect(tabs.tabs).toEqual([])
  })

  it('keeps a modified tab whose file was removed when the user declines, and saving writes it again', async () => {
    const files = new Files()
    files.content.set('/gone.ts', 'old')
    const asked: string[] = []
    const tabs = new ProjectTabs(files, (text) => (asked.push(text), false))
    const tab = await tabs.openFile('/gone.ts')
    tabs.updateContent(tab.id, 'unsaved work')
    files.content.delete('/gone.ts')
    await files.change('remove', '/gone.ts')
    await flush()
    expect(asked).toEqual([deletedUnsaved('gone.ts')])
    expect(tabs.tabs).toEqual([tab])
    expect(tab.modified).toBe(true)
    tabs.updateContent(tab.id, 'old')
    expect(tab.modified).toBe(true)
    tabs.updateContent(tab.id, 'unsaved work')
    expect(await tabs.saveFile(tab.id)).toBe(true)
    expect(files.content.get('/gone.ts')).toBe('unsaved work')
    expect(tab.modified).toBe(false)
  })

  it('closes a removed tab when unmodified or when the user agrees', async () => {
    const files = new Files()
    files.content.set('/d/a.ts', '')
    files.content.set('/d/b.ts', '')
    const tabs = new ProjectTabs(files, () => true)
    await tabs.openFile('/d/a.ts')
    const b = await tabs.openFile('/d/b.ts')
    tabs.updateContent(b.id, 'x')
    await files.change('remove', '/d', undefined, tabs)
    expect(tabs.tabs).toEqual([])
  })

  it('with autosave, marks saved only the text each save wrote, and ignores the echo of an older save', async () => {
    const files = new Files()
    files.content.set('/a.ts', '')
    const tabs = new ProjectTabs(files, () => true)
    const tab = await tabs.openFile('/a.ts')
    files.holdWrites = true
    const type = (text: string) => {
      tabs.updateContent(tab.id, text)
      return tabs.saveFile(tab.id)
    }
    const first = type('a')
    const second = type('ab')
    await flush()
    expect(files.writes.map((write) => write.text)).toEqual(['a'])
    files.writes[0]!.finish()
    await first
    expect(tab.savedContent).toBe('a')
    expect(tab.modified).toBe(true)
    // The watcher reports the first write while the second is on its way.
    await files.change('change', '/a.ts', undefined, tabs)
    expect(tab.content).toBe('ab')
    await flush()
    files.writes[1]!.finish()
    await second
    expect(tab.modified).toBe(false)
    expect(files.content.get('/a.ts')).toBe('ab')
    // A late echo of the first write (the folder's copy read before the second write landed).
    files.content.set('/a.ts', 'a')
    await files.change('change', '/a.ts', undefined, tabs)
    expect(tab.content).toBe('ab')
    // A real outside change still reloads an unmodified tab.
    files.content.set('/a.ts', 'from another program')
    await files.change('change', '/a.ts', undefined, tabs)
    expect(tab.content).toBe('from another program')
    expect(tab.modified).toBe(false)
  })

  it('follows a rename of the file or its folder', async () => {
    const files = new Files()
    files.content.set('/src/a.ts', 'x')
    const tabs = new ProjectTabs(files, () => true)
    const tab = await tabs.openFile('/src/a.ts')
    files.content.set('/lib/a.md', 'x')
    await files.change('rename', '/src/a.ts', { dest: '/lib/a.md' }, tabs)
    expect(tab).toMatchObject({ path: '/lib/a.md', name: 'a.md', language: 'markdown', displayName: 'a.md' })
  })

  it('does not save read-only, preview and outside tabs', async () => {
    const files = new Files()
    files.content.set('/img.png', 'x')
    files.content.set('/Users/me/x.txt', 'y')
    const tabs = new ProjectTabs(files, () => true)
    const image = await tabs.openFile('/img.png')
    const outside = await tabs.openFile('/Users/me/x.txt')
    expect(image.preview?.format).toBe('image')
    expect(outside.outsideWorkspace).toBe(true)
    tabs.updateContent(outside.id, 'changed')
    expect(await tabs.saveFile(image.id)).toBe(false)
    expect(await tabs.saveFile(outside.id)).toBe(false)
    expect(files.content.get('/Users/me/x.txt')).toBe('y')
  })
})

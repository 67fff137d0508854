import { beforeEach, describe, expect, it, vi } from 'vitest'
import { IDBFactory, IDBKeyRange, IDBObjectStore } from 'fake-indexeddb'
import { IndexedDbBackend, MemoryBackend, OpfsBackend, ProjectFileCache, type CacheBackend } from '../../src/workspace/fileCache'
import { fakeOpfsStorage } from './fakeOpfs'
import { globToRegExp, kContentExcludes, kNameExcludes, searchFiles, searchText, type SearchListing } from '../../src/workspace/search'

const backends: Array<[string, () => Promise<CacheBackend>]> = [
  ['memory', async () => new MemoryBackend()],
  ['indexeddb', () => IndexedDbBackend.open(new IDBFactory(), IDBKeyRange)],
  ['opfs', async () => (await OpfsBackend.open(fakeOpfsStorage()))!],
]

describe.each(backends)('search over %s', (kind, makeBackend) => {
  let backend: CacheBackend
  let cache: ProjectFileCache
  beforeEach(async () => {
    backend = await makeBackend()
    cache = ProjectFileCache.over(backend)
    const files: Record<string, string | Uint8Array> = {
      '/p/src/App.vue': 'const appName = "App"\nlet app = 1; app++\n',
      '/p/src/apply.ts': 'apply(app)\nmapper()\n',
      '/p/docs/Apple.md': 'An apple a day\n',
      '/p/node_modules/app/index.js': 'app',
      '/p/dist/app.js': 'app',
      '/p/.next/app.js': 'app',
      '/p/bin/app.bin': Uint8Array.of(0x61, 0x70, 0x70, 0x00),
    }
    for (const [path, content] of Object.entries(files)) await cache.writeFile(path, content)
    await cache.mkdir('/p/apps')
    // Another project with a common prefix, which no search of /p may see.
    await cache.writeFile('/p2/app.txt', 'app')
  })

  describe('file names', () => {
    it.each([
      ['app', kNameExcludes, undefined, ['/.next/app.js', '/apps', '/docs/Apple.md', '/src/App.vue', '/src/apply.ts', '/bin/app.bin'].sort()],
      ['APP', kNameExcludes, 2, 2],
      ['zzz', kNameExcludes, undefined, []],
      ['app', [], undefined, 8],
    ])('%s (excludes %j, limit %s)', async (query, exclude, resultLimit, expected) => {
      const found = await searchFiles(cache, '/p', query as string, { exclude: exclude as string[], resultLimit: resultLimit as number | undefined })
      if (typeof expected === 'number') expect(found).toHaveLength(expected)
      else expect(found.sort()).toEqual(expected)
    })
  })

  describe('content', () => {
    const ranges = async (query: string, options: Record<string, unknown>) =>
      (await searchText(cache, '/p', query, { exclude: kContentExcludes, ...options })).flatMap((result) =>
        result.lines.flatMap((line) => line.ranges.map((range) => `${result.path}:${range.startLineNumber}:${range.startColumn}-${range.endColumn}`)),
      )

    it.each([
      ['app', {}, ['/docs/Apple.md:0:3-6', '/src/App.vue:0:6-9', '/src/App.vue:0:17-20', '/src/App.vue:1:4-7', '/src/App.vue:1:13-16', '/src/apply.ts:0:0-3', '/src/apply.ts:0:6-9', '/src/apply.ts:1:1-4']],
      ['App', { matchCase: true }, ['/src/App.vue:0:17-20']],
      ['app', { wholeWord: true }, ['/src/App.vue:0:17-20', '/src/App.vue:1:4-7', '/src/App.vue:1:13-16', '/src/apply.ts:0:6-9']],
      ['ap+l[ey]', { isRegex: true }, ['/docs/Apple.md:0:3-8', '/src/apply.ts:0:0-5']],
      ['a.p', {}, []],
      ['(', { isRegex: true }, []],
      ['^', { isRegex: true }, []],
      ['^let', { isRegex: true }, ['/src/App.vue:1:0-3']],
      ['day', { wholeWord: true }, ['/docs/Apple.md:0:11-14']],
      ['app', { resultLimit: 3 }, ['/docs/Apple.md:0:3-6', '/src/App.vue:0:6-9', '/src/App.vue:0:17-20']],
    ])('%s %j', async (query, options, expected) => {
      expect(await ranges(query, options)).toEqual(expected)
    })

    it('reports each file with matches as it is found, with its line previews', async () => {
      const seen: string[] = []
      const results = await searchText(cache, '/p', 'apple', { exclude: kContentExcludes }, (result) => seen.push(result.path))
      expect(seen).toEqual(['/docs/Apple.md'])
      expect(results[0]!.lines[0]!.preview.text).toBe('An apple a day')
    })
  })


  it('lists names without reading any content', async () => {
    // The IndexedDB walk reads every record whole, contents included.
    const methods = kind === 'indexeddb' ? (['read', 'readMany', 'walk'] as const) : (['read'] as const)
    const reads = methods.map((method) => vi.spyOn(backend, method))
    expect(await searchFiles(cache, '/p', 'apply', { exclude: kNameExcludes })).toEqual(['/src/apply.ts'])
    for (const spy of reads) expect(spy).not.toHaveBeenCalled()
  })

  it('lists the cache once for the searches of one query that share a listing', async () => {
    const lists = vi.spyOn(cache, 'listing')
    const listing: SearchListing = {}
    expect(await searchFiles(cache, '/p', 'apple', { exclude: kNameExcludes, listing })).toEqual(['/docs/Apple.md'])
    expect((await searchText(cache, '/p', 'apple', { exclude: kContentExcludes, listing })).map((result) => result.path)).toEqual(['/docs/Apple.md'])
    expect(lists).toHaveBeenCalledTimes(1)
    await searchFiles(cache, '/p', 'apple', { exclude: kNameExcludes })
    expect(lists).toHaveBeenCalledTimes(2)
  })

  it('finds matches in files past the first read batch, in path order, and stops at the limit', async () => {
    for (let i = 0; i < 700; i++) await cache.writeFile(`/p/many/f${String(i).padStart(3, '0')}.txt`, i % 100 === 7 ? `x\nneedle ${i}` : `x ${i}`)
    await cache.writeFile('/p/many/node_modules/n.txt', 'needle')
    const found = await searchText(cache, '/p', 'needle', { exclude: kContentExcludes })
    expect(found.map((result) => `${result.path}:${result.lines[0]!.ranges[0]!.startLineNumber}`)).toEqual(
      [7, 107, 207, 307, 407, 507, 607].map((i) => `/many/f${String(i).padStart(3, '0')}.txt:1`),
    )
    expect((await searchText(cache, '/p', 'needle', { exclude: kContentExcludes, resultLimit: 2 })).map((result) => result.path)).toEqual(['/many/f007.txt', '/many/f107.txt'])
  })

  it('answers a repeated search exactly as the first one, and sees the cache change in between', async () => {
    for (let i = 0; i < 300; i++) await cache.writeFile(`/p/many/f${String(i).padStart(3, '0')}.txt`, i % 10 === 9 ? 'needle needle\nx\nneedle' : `x ${i}`)
    const search = async (query: string, options: Record<string, unknown> = {}) => {
      const listing: SearchListing = {}
      const names = await searchFiles(cache, '/p', query, { exclude: kNameExcludes, listing })
      const seen: string[] = []
      const found = await searchText(cache, '/p', query, { exclude: kContentExcludes, listing, ...options }, (result) => seen.push(result.path))
      const ranges = found.flatMap((result) => result.lines.flatMap((line) => line.ranges.map((range) => `${result.path}:${range.startLineNumber}:${range.startColumn}`)))
      return { names, seen, ranges, previews: found.flatMap((result) => result.lines.map((line) => line.preview.text)) }
    }
    // The limit falls inside a file: its first two matches of three are given.
    const first = await search('needle', { resultLimit: 50 })
    expect(first.ranges).toHaveLength(50)
    expect(first.seen).toHaveLength(17)
    expect(first.ranges.slice(-2)).toEqual(['/many/f169.txt:0:0', '/many/f169.txt:0:7'])
    expect(first.previews.at(-1)).toBe('needle needle')
    expect(await search('needle', { resultLimit: 50 })).toEqual(first)
    const whole = await search('needle')
    expect(whole.ranges.at(-1)).toBe('/many/f299.txt:2:0')
    expect(await search('needle')).toEqual(whole)

    await cache.writeFile('/p/many/f000.txt', 'x\nlast needle')
    await cache.remove('/p/many/f009.txt')
    await cache.mkdir('/p/many/needles')
    const changed = await search('needle')
    expect(changed.names).toEqual(['/many/needles'])
    expect(changed.ranges.slice(0, 2)).toEqual(['/many/f000.txt:1:5', '/many/f019.txt:0:0'])
    expect(changed.ranges).not.toContain('/many/f009.txt:0:0')
    expect(await search('needle')).toEqual(changed)
  })
})

describe('search over the origin-private file system while files are being written', () => {
  it('lists no swap file of a write in progress, and keeps a project file that merely ends so', async () => {
    const storage = fakeOpfsStorage()
    const cache = ProjectFileCache.over((await OpfsBackend.open(storage))!)
    await cache.writeFile('/p/src/hello.txt', 'hello from the editor')
    await cache.writeFile('/p/notes.crswap', 'notes on the editor')
    // Two writes of the file are under way, as the browser runs a save beside a watcher's write.
    const src = await (await (await storage.getDirectory()).getDirectoryHandle('p')).getDirectoryHandle('src')
    const first = await (await src.getFileHandle('hello.txt')).createWritable()
    const second = await (await src.getFileHandle('hello.txt')).createWritable()
    await first.write(new TextEncoder().encode('hello from the editor, once more'))
    const tree = await cache.tree('/p')
    expect(tree.map((node) => node.path)).toEqual(['/src', '/notes.crswap'])
    expect(tree[0]!.children!.map((node) => node.path)).toEqual(['/src/hello.txt'])
    expect((await cache.walk('/p')).map((entry) => entry.path).sort()).toEqual(['/p/notes.crswap', '/p/src', '/p/src/hello.txt'])
    const listing: SearchListing = {}
    expect(await searchFiles(cache, '/p', 'hello', { listing })).toEqual(['/src/hello.txt'])
    const found = await searchText(cache, '/p', 'editor', { listing })
    expect(found.map((result) => [result.path, result.lines[0]!.preview.text])).toEqual([
      ['/notes.crswap', 'notes on the editor'],
      ['/src/hello.txt', 'hello from the editor'],
    ])
    await first.close()
    await second.abort()
    expect((await searchText(cache, '/p', 'once more')).map((result) => result.path)).toEqual(['/src/hello.txt'])
    expect(await searchFiles(cache, '/p', 'crswap')).toEqual(['/notes.crswap'])
  })
})

describe('search while another page changes the same IndexedDB cache', () => {
  it('never answers from what this page read before the other page wrote', async () => {
    const factory = new IDBFactory()
    const mine = ProjectFileCache.over(await IndexedDbBackend.open(factory, IDBKeyRange))
    const other = ProjectFileCache.over(await IndexedDbBackend.open(factory, IDBKeyRange))
    for (let i = 0; i < 40; i++) await mine.writeFile(`/p/d/f${i}.txt`, `line\nvalue ${i}`)
    const search = async (query: string) => {
      const listing: SearchListing = {}
      const names = await searchFiles(mine, '/p', query, { listing })
      const found = await searchText(mine, '/p', query, { listing })
      return [...names, ...found.map((result) => `${result.path}:${result.lines.map((line) => line.preview.text).join('|')}`)]
    }
    expect(await search('value 7')).toEqual(['/d/f7.txt:value 7'])
    expect(await search('value 7')).toEqual(['/d/f7.txt:value 7'])

    const changes: Array<[() => Promise<void>, string, string[]]> = [
      [() => other.writeFile('/p/d/f7.txt', 'value 7 changed'), 'value 7', ['/d/f7.txt:value 7 changed']],
      [() => other.writeFile('/p/d/value 7.txt', 'none'), 'value 7', ['/d/value 7.txt', '/d/f7.txt:value 7 changed']],
      [() => other.remove('/p/d/f7.txt'), 'value 7', ['/d/value 7.txt']],
      [() => other.rename('/p/d', '/p/e'), 'value 13', ['/e/f13.txt:value 13']],
      [() => other.mkdir('/p/e/value 13'), 'value 13', ['/e/value 13', '/e/f13.txt:value 13']],
      [() => other.commit({ removes: ['/p/e/f13.txt'] }), 'value 13', ['/e/value 13']],
    ]
    // The other page's changes are taken from the store's record of them, with the bytes of the
    // files they wrote: the folder is not read again.
    const folderReads = vi.spyOn(IDBObjectStore.prototype, 'getAll')
    const readsOfTheFolder = () => folderReads.mock.calls.filter(([range]) => String((range as IDBKeyRange | undefined)?.lower).startsWith('/p')).length
    for (const [change, query, expected] of changes) {
      await search(query)
      await change()
      folderReads.mockClear()
      expect(await search(query)).toEqual(expected)
      expect(readsOfTheFolder(), query).toBe(0)
    }
    folderReads.mockRestore()
  })
})

describe('search after this page changed the IndexedDB cache', () => {
  it('sees exactly what a page that never searched sees', async () => {
    const factory = new IDBFactory()
    const mine = ProjectFileCache.over(await IndexedDbBackend.open(factory, IDBKeyRange))
    const fresh = async () => ProjectFileCache.over(await IndexedDbBackend.open(factory, IDBKeyRange))
    // "a b" and "a.b" sort between "a" and "a/...".
    for (const dir of ['a', 'a b', 'a.b', 'a/c']) for (let i = 0; i < 3; i++) await mine.writeFile(`/p/${dir}/f${i}.txt`, `hit ${dir} ${i}`)
    await mine.writeFile('/q/f.txt', 'hit q')
    const view = async (cache: ProjectFileCache) => {
      const listing: SearchListing = {}
      return {
        listing: (await cache.listing('/p')).map((entry) => `${entry.path}:${entry.type}`),
        names: await searchFiles(cache, '/p', 'f', { listing }),
        text: (await searchText(cache, '/p', 'hit', { listing })).map((result) => `${result.path}:${result.lines[0]!.preview.text}`),
      }
    }
    const changes: Array<() => Promise<void>> = [
      () => mine.remove('/p/a'),
      () => mine.writeFile('/p/a/new.txt', 'hit new'),
      () => mine.rename('/p/a.b', '/p/a/b'),
      () => mine.mkdir('/p/a b/empty'),
      () => mine.commit({ removes: ['/p/a b'], dirs: ['/p/a b', '/p/z'], files: [{ path: '/p/z/f.txt', bytes: new TextEncoder().encode('hit z') }] }),
      () => mine.writeFile('/q/g.txt', 'hit q'),
      () => mine.writeFile('/p/a/new.txt', Uint8Array.of(0x68, 0x69, 0x74, 0x00)),
      () => mine.remove('/p'),
    ]
    for (const change of changes) {
      await view(mine)
      await change()
      expect(await view(mine)).toEqual(await view(await fresh()))
    }
  })
})

describe('globs', () => {
  it.each([
    ['**/node_modules', '/node_modules', true],
    ['**/node_modules', '/a/b/node_modules', true],
    ['**/node_modules', '/a/node_modules/x', false],
    ['*.ts', '/a.ts', false],
    ['/*.ts', '/a.ts', true],
    ['/*.ts', '/src/a.ts', false],
    ['**/*.ts', '/src/deep/a.ts', true],
    ['**/a.b', '/axb', false],
  ])('%s against %s: %s', (glob, path, matches) => {
    expect(globToRegExp(glob).test(path)).toBe(matches)
  })
})

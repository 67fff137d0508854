import { beforeEach, describe, expect, it, vi } from 'vitest'
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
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

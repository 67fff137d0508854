import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryBackend, ProjectFileCache } from '../../src/workspace/fileCache'
import { globToRegExp, kContentExcludes, kNameExcludes, searchFiles, searchText } from '../../src/workspace/search'

let cache: ProjectFileCache
beforeEach(async () => {
  cache = ProjectFileCache.over(new MemoryBackend())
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

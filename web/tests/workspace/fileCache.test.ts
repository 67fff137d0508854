import { describe, expect, it } from 'vitest'
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { MemoryBackend, ProjectFileCache } from '../../src/workspace/fileCache'
import { normalizePath } from '../../src/workspace/paths'
import { fakeOpfsStorage } from './fakeOpfs'

const backends: Array<[string, () => Promise<ProjectFileCache>]> = [
  ['indexeddb', () => ProjectFileCache.open({ indexedDB: new IDBFactory(), IDBKeyRange, storage: undefined })],
  ['memory', async () => ProjectFileCache.over(new MemoryBackend())],
  ['opfs', () => ProjectFileCache.open({ storage: fakeOpfsStorage() })],
]

describe.each(backends)('the project file cache over %s', (kind, open) => {
  it('opens the expected backend', async () => {
    expect((await open()).kind).toBe(kind)
  })

  it('normalises paths, creates parents and fails on a missing file', async () => {
    const cache = await open()
    await cache.writeFile('//p//a/b.txt/', 'x')
    expect(await cache.readTextFile('/p/a/b.txt')).toBe('x')
    expect((await cache.stat('p/a'))?.type).toBe('dir')
    await expect(cache.readFile('/p/none')).rejects.toThrow('ENOENT')
    await expect(cache.readFile('/p/a')).rejects.toThrow('ENOENT')
  })

  it('renames and removes whole subtrees, leaving neighbours with a common prefix', async () => {
    const cache = await open()
    await cache.writeFile('/p/src/a.ts', 'a')
    await cache.writeFile('/p/src/deep/b.ts', 'b')
    await cache.writeFile('/p/src2/c.ts', 'c')
    await cache.rename('/p/src', '/p/lib')
    expect((await cache.walk('/p')).map((entry) => entry.path).sort()).toEqual(['/p/lib', '/p/lib/a.ts', '/p/lib/deep', '/p/lib/deep/b.ts', '/p/src2', '/p/src2/c.ts'])
    await cache.remove('/p/lib')
    expect((await cache.walk('/p')).map((entry) => entry.path).sort()).toEqual(['/p/src2', '/p/src2/c.ts'])
    await cache.remove('/p/missing')
  })

  it('lists paths with their types alone, below the folder only', async () => {
    const cache = await open()
    await cache.writeFile('/p/a/b.txt', 'b')
    await cache.writeFile('/p2/c.txt', 'c')
    expect((await cache.listing('/p')).sort((x, y) => x.path.localeCompare(y.path))).toEqual([
      { path: '/p/a', type: 'dir' },
      { path: '/p/a/b.txt', type: 'file' },
    ])
  })

  it('reads many files in the order asked, null where no file is, also far apart', async () => {
    const cache = await open()
    for (let i = 0; i < 300; i++) await cache.writeFile(`/q/f${String(i).padStart(3, '0')}`, `${i}`)
    const asked = ['/q/f299', '/q/f000', '/q', '/q/none', '//q/f150', '/q/f000']
    const text = (bytes: Uint8Array | null) => (bytes ? new TextDecoder().decode(bytes) : null)
    expect((await cache.readMany(asked)).map(text)).toEqual(['299', '0', null, null, '150', '0'])
    expect(await cache.readMany([])).toEqual([])
  })

  it('lists a tree sorted folders first, then by name', async () => {
    const cache = await open()
    for (const path of ['/p/b.txt', '/p/A.txt', '/p/z/x.txt', '/p/c/y.txt']) await cache.writeFile(path, '')
    const tree = await cache.tree('/p')
    expect(tree.map((node) => node.name)).toEqual(['c', 'z', 'A.txt', 'b.txt'])
    expect(tree[0]!.children!.map((node) => node.path)).toEqual(['/c/y.txt'])
  })
})

it.each([
  ['a//b/', '/a/b'], ['/', '/'], ['', '/'], ['///', '/'], ['x', '/x'],
])('normalizes %j to %j', (path, normal) => {
  expect(normalizePath(path)).toBe(normal)
})

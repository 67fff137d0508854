import { afterEach, describe, expect, it, vi } from 'vitest'
import { IDBFactory, IDBKeyRange, IDBObjectStore } from 'fake-indexeddb'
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

describe('listings kept in the IndexedDB cache', () => {
  afterEach(() => {
    vi.restoreAllMocks()
  })

  const sorted = (entries: Array<{ path: string; type: string }>) => [...entries].sort((x, y) => (x.path < y.path ? -1 : 1))

  it('answers a listing again from the kept one only while no page changed the store', async () => {
    const factory = new IDBFactory()
    const open = () => ProjectFileCache.open({ indexedDB: factory, IDBKeyRange, storage: undefined })
    const [page, other] = [await open(), await open()]
    for (const path of ['/p/a/b.txt', '/p/c.txt', '/p2/d.txt']) await page.writeFile(path, 'x')
    const first = sorted(await page.listing('/p'))
    expect(first).toEqual([
      { path: '/p/a', type: 'dir' },
      { path: '/p/a/b.txt', type: 'file' },
      { path: '/p/c.txt', type: 'file' },
    ])

    const keyReads = vi.spyOn(IDBObjectStore.prototype, 'getAllKeys')
    // Unchanged: the kept listing, from this page and from another one.
    expect(sorted(await page.listing('/p'))).toEqual(first)
    expect(sorted(await other.listing('/p'))).toEqual(first)
    expect(keyReads).not.toHaveBeenCalled()

    // Each change, by either page and of any kind, makes the kept listing stale. The page that
    // made it takes it into the listing it remembers, the other one from the store's record of
    // the changes since its own; neither lists the folder again unless the changes cannot be
    // followed: one too large to take path by path, or more since than the store keeps (what the
    // first page to list again reads, it keeps in the store for the other).
    const many = (count: number, name: string) => Array.from({ length: count }, (_, i) => ({ path: `/p/${name}/${i}.txt`, bytes: new Uint8Array(1) }))
    const manyEntries = (count: number, name: string) => [{ path: `/p/${name}`, type: 'dir' }, ...many(count, name).map(({ path }) => ({ path, type: 'file' }))]
    let now = first
    const changes: Array<[string, () => Promise<void>, (before: typeof first) => typeof first, Array<'page' | 'other'>]> = [
      ['another page adds a file', () => other.writeFile('/p/e.txt', 'e'), (before) => [...before, { path: '/p/e.txt', type: 'file' }], []],
      ['this page removes a folder', () => page.remove('/p/a'), () => [{ path: '/p/c.txt', type: 'file' }, { path: '/p/e.txt', type: 'file' }], []],
      ['another project changes', () => other.writeFile('/p2/f.txt', 'f'), (before) => before, []],
      ['a folder replaces a file', () => other.commit({ removes: ['/p/c.txt'], dirs: ['/p/c.txt'] }), () => [{ path: '/p/c.txt', type: 'dir' }, { path: '/p/e.txt', type: 'file' }], []],
      ['this page writes a file', () => page.writeFile('/p/g.txt', 'g'), (before) => [...before, { path: '/p/g.txt', type: 'file' }], []],
      ['another page writes 300 files at once', () => other.commit({ dirs: ['/p/big'], files: many(300, 'big') }), (before) => [...before, ...manyEntries(300, 'big')], ['page']],
      ['this page makes 300 changes one by one', async () => { for (const file of many(300, 'one')) await page.commit({ files: [file] }) }, (before) => [...before, ...manyEntries(300, 'one').slice(1)], ['other']],
    ]
    for (const [change, make, expected, readers] of changes) {
      await make()
      now = expected(now)
      for (const [name, cache] of [['page', page], ['other', other]] as const) {
        keyReads.mockClear()
        expect(sorted(await cache.listing('/p')), `${change}: ${name}`).toEqual(sorted(now))
        expect(keyReads.mock.calls.length > 0, `${change}: ${name} reads the keys`).toBe(readers.includes(name))
      }
    }
    // The whole project gone: nothing is listed, and no kept listing is left behind.
    await page.remove('/p')
    expect(await other.listing('/p')).toEqual([])
    const whole = [
      { path: '/p2', type: 'dir' },
      { path: '/p2/d.txt', type: 'file' },
      { path: '/p2/f.txt', type: 'file' },
    ]
    expect(sorted(await page.listing('/'))).toEqual(whole)
    keyReads.mockClear()
    expect(sorted(await other.listing('/'))).toEqual(whole)
    expect(keyReads).not.toHaveBeenCalled()
  })

  it('lists a store whose kept listing it cannot use as before', async () => {
    const factory = new IDBFactory()
    const cache = await ProjectFileCache.open({ indexedDB: factory, IDBKeyRange, storage: undefined })
    await cache.writeFile('/p/a.txt', 'a')
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const request = factory.open('filesystem', 1)
      request.onsuccess = () => resolve(request.result)
      request.onerror = () => reject(request.error)
    })
    const version = await new Promise<unknown>((resolve) => {
      const request = db.transaction('files').objectStore('files').get('#version')
      request.onsuccess = () => resolve((request.result as { version: unknown }).version)
    })
    for (const record of [
      { path: '#listing:/p', version, text: 42 },
      { path: '#listing:/p', version: 'another', text: 'f/p/gone.txt' },
    ]) {
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction('files', 'readwrite')
        tx.objectStore('files').put(record)
        tx.oncomplete = () => resolve()
        tx.onerror = () => reject(tx.error)
      })
      expect(await cache.listing('/p'), JSON.stringify(record)).toEqual([{ path: '/p/a.txt', type: 'file' }])
    }
    db.close()
  })
})

it.each([
  ['a//b/', '/a/b'], ['/', '/'], ['', '/'], ['///', '/'], ['x', '/x'],
])('normalizes %j to %j', (path, normal) => {
  expect(normalizePath(path)).toBe(normal)
})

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

  it.each([
    ['a folder to a new place', '/p/src', '/p/lib/moved', ['/p/lib', '/p/lib/moved', '/p/lib/moved/a.ts', '/p/lib/moved/deep', '/p/lib/moved/deep/b.ts', '/p/src2', '/p/src2/c.ts']],
    ['a file into a new folder', '/p/src/a.ts', '/p/new/a.ts', ['/p/new', '/p/new/a.ts', '/p/src', '/p/src/deep', '/p/src/deep/b.ts', '/p/src2', '/p/src2/c.ts']],
    ['a file onto another', '/p/src/a.ts', '/p/src2/c.ts', ['/p/src', '/p/src/deep', '/p/src/deep/b.ts', '/p/src2', '/p/src2/c.ts']],
  ])('renames %s in one commit', async (_, from, to, after) => {
    const cache = await open()
    await cache.writeFile('/p/src/a.ts', 'a')
    await cache.writeFile('/p/src/deep/b.ts', 'b')
    await cache.writeFile('/p/src2/c.ts', 'c')
    const commits = vi.spyOn(cache.backend, 'commit')
    await cache.rename(from, to)
    expect(commits).toHaveBeenCalledTimes(1)
    expect((await cache.walk('/p')).map((entry) => entry.path).sort()).toEqual(after)
    expect(await cache.readTextFile(to.endsWith('.ts') ? to : `${to}/deep/b.ts`)).toBe(to.endsWith('.ts') ? 'a' : 'b')
  })

  it('refuses to move a folder below itself or onto a file, changing nothing', async () => {
    const cache = await open()
    await cache.writeFile('/p/src/a.ts', 'a')
    await cache.writeFile('/p/f.txt', 'f')
    await expect(cache.rename('/p/src', '/p/src/inner')).rejects.toThrow('EINVAL')
    await expect(cache.rename('/p/src', '/p/f.txt')).rejects.toThrow('EEXIST')
    await expect(cache.rename('/p/src', '/p/f.txt/x')).rejects.toThrow('EEXIST')
    await expect(cache.rename('/p/none', '/p/x')).rejects.toThrow('ENOENT')
    expect((await cache.walk('/p')).map((entry) => entry.path).sort()).toEqual(['/p/f.txt', '/p/src', '/p/src/a.ts'])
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
      const request = factory.open('filesystem')
      request.onsuccess = () => resolve(request.result)
      request.onerror = () => reject(request.error)
    })
    const version = await new Promise<unknown>((resolve) => {
      const request = db.transaction('meta').objectStore('meta').get('#version')
      request.onsuccess = () => resolve((request.result as { version: unknown }).version)
    })
    for (const record of [
      { path: '#listing:/p', version, text: 42 },
      { path: '#listing:/p', version: 'another', text: 'f/p/gone.txt' },
    ]) {
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction('meta', 'readwrite')
        tx.objectStore('meta').put(record)
        tx.oncomplete = () => resolve()
        tx.onerror = () => reject(tx.error)
      })
      expect(await cache.listing('/p'), JSON.stringify(record)).toEqual([{ path: '/p/a.txt', type: 'file' }])
    }
    db.close()
  })
})

describe('a folder rename in the IndexedDB cache', () => {
  afterEach(() => {
    vi.restoreAllMocks()
  })

  it('leaves the cache as it was when its transaction fails part-way', async () => {
    const cache = await ProjectFileCache.open({ indexedDB: new IDBFactory(), IDBKeyRange, storage: undefined })
    for (let i = 0; i < 20; i++) await cache.writeFile(`/p/src/f${i}.txt`, `${i}`)
    const before = (await cache.walk('/p')).map((entry) => entry.path).sort()
    // The store gives up after the tenth file of the move has been put.
    const put = IDBObjectStore.prototype.put
    let moved = 0
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value: unknown, key?: IDBValidKey) {
      const request = put.call(this, value, key)
      if (String((value as { path?: unknown }).path).startsWith('/p/lib/') && ++moved === 10) this.transaction.abort()
      return request
    })
    await expect(cache.rename('/p/src', '/p/lib')).rejects.toBeTruthy()
    vi.restoreAllMocks()
    expect((await cache.walk('/p')).map((entry) => entry.path).sort()).toEqual(before)
    expect(await cache.readTextFile('/p/src/f7.txt')).toBe('7')
  })
})

describe('a cache written before the bookkeeping had a table of its own', () => {
  const request = <T>(made: IDBRequest<T>) =>
    new Promise<T>((resolve, reject) => {
      made.onsuccess = () => resolve(made.result)
      made.onerror = () => reject(made.error)
    })

  /**
   * A database "filesystem" at schema 1 as the cache wrote it then: the table "files" with its
   * indexes holding the files and folders and, under keys starting with "#", the store's version,
   * the record of each change and the kept listing of a folder.
   */
  async function writeSchemaOne(factory: IDBFactory): Promise<void> {
    const opening = factory.open('filesystem', 1)
    opening.onupgradeneeded = () => {
      const store = opening.result.createObjectStore('files', { keyPath: 'path' })
      store.createIndex('type', 'type')
      store.createIndex('lastModified', 'lastModified')
    }
    const db = await request(opening)
    const tx = db.transaction('files', 'readwrite')
    const files = tx.objectStore('files')
    const file = (path: string, text: string) => {
      const content = new TextEncoder().encode(text)
      files.put({ path, content, type: 'file', size: content.byteLength, lastModified: 1 })
    }
    const dir = (path: string) => files.put({ path, content: new Uint8Array(0), type: 'dir', size: 0, lastModified: 1 })
    dir('/p')
    dir('/p/src')
    file('/p/src/a.ts', 'alpha')
    file('/p/readme.md', '# p')
    dir('/q')
    file('/q/b.txt', 'beta')
    files.put({ path: '#version', version: 'v2', seq: 2 })
    files.put({ path: '#change:0000000000000001', before: undefined, version: 'v1', removes: [], dirs: ['/p', '/p/src', '/q'], files: ['/p/src/a.ts', '/q/b.txt'] })
    files.put({ path: '#change:0000000000000002', before: 'v1', version: 'v2', removes: [], dirs: [], files: ['/p/readme.md'] })
    files.put({ path: '#listing:/p', version: 'v2', text: ['dsrc', 'fsrc/a.ts', 'freadme.md'].join('\u0000') })
    await new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve()
      tx.onerror = () => reject(tx.error)
    })
    db.close()
  }

  afterEach(() => {
    vi.restoreAllMocks()
  })

  it('opens with its files, version, changes and kept listings, the bookkeeping moved out of the files', async () => {
    const factory = new IDBFactory()
    await writeSchemaOne(factory)
    const cache = await ProjectFileCache.open({ indexedDB: factory, IDBKeyRange, storage: undefined })
    expect(cache.kind).toBe('indexeddb')

    // The kept listing still matches the version: the folder's keys are not read.
    const keyReads = vi.spyOn(IDBObjectStore.prototype, 'getAllKeys')
    expect(await cache.listing('/p')).toEqual([
      { path: '/p/src', type: 'dir' },
      { path: '/p/src/a.ts', type: 'file' },
      { path: '/p/readme.md', type: 'file' },
    ])
    expect(keyReads).not.toHaveBeenCalled()
    keyReads.mockRestore()
    expect(await cache.readTextFile('/p/src/a.ts')).toBe('alpha')
    expect(await cache.readTextFile('/q/b.txt')).toBe('beta')
    expect((await cache.walk('/')).map((entry) => entry.path).sort()).toEqual(['/p', '/p/readme.md', '/p/src', '/p/src/a.ts', '/q', '/q/b.txt'])

    // The count of changes goes on from the one kept, and the next change follows the last.
    await cache.writeFile('/p/c.txt', 'gamma')
    const db = await request(factory.open('filesystem'))
    expect(db.version).toBe(2)
    const tx = db.transaction(['files', 'meta'])
    const [fileKeys, meta] = await Promise.all([request(tx.objectStore('files').getAllKeys()), request(tx.objectStore('meta').getAll())])
    db.close()
    expect(fileKeys.every((key) => String(key).startsWith('/')), fileKeys.join()).toBe(true)
    const byKey = new Map((meta as Array<{ path: string; version?: unknown }>).map((record) => [record.path, record]))
    expect([...byKey.keys()].sort()).toEqual(['#change:0000000000000001', '#change:0000000000000002', '#change:0000000000000003', '#listing:/p', '#version'])
    expect(byKey.get('#version')).toMatchObject({ seq: 3 })
    expect(byKey.get('#change:0000000000000003')).toMatchObject({ before: 'v2', files: ['/p/c.txt'] })
    expect(byKey.get('#change:0000000000000003')?.version).toBe(byKey.get('#version')?.version)

    // A second page opening the upgraded database lists the folder with the new file.
    const other = await ProjectFileCache.open({ indexedDB: factory, IDBKeyRange, storage: undefined })
    expect((await other.listing('/p')).map((entry) => entry.path).sort()).toEqual(['/p/c.txt', '/p/readme.md', '/p/src', '/p/src/a.ts'])
  })
})

it.each([
  ['a//b/', '/a/b'], ['/', '/'], ['', '/'], ['///', '/'], ['x', '/x'],
])('normalizes %j to %j', (path, normal) => {
  expect(normalizePath(path)).toBe(normal)
})

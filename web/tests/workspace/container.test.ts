import { afterEach, describe, expect, it, vi } from 'vitest'
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { MemoryBackend, ProjectFileCache } from '../../src/workspace/fileCache'
import { dedupeEvents, ProjectContainer } from '../../src/workspace/container'
import { isAbsoluteHostPath, isExcluded } from '../../src/workspace/paths'
import { FileTreeModel, type FileNode } from '../../src/workspace/project/tree'
import { Emitter } from '../../src/runtime/emitter'
import { memoryStore, type KeyValueStore } from '../../src/workspace/unsynced'
import { createFile, createFolder, renameEntry } from '../../src/workspace/treeActions'
import { DiskRuntime, onDisk, seed, tempFolder } from './diskRuntime'
import { useChineseTexts } from '../support/language'

useChineseTexts()

const everyByte = Uint8Array.from({ length: 256 }, (_, i) => i)

interface Setup {
  folder: string
  cache: ProjectFileCache
  store: KeyValueStore
  runtime: DiskRuntime | null
  agentSession?: string
}

const made: ProjectContainer[] = []
afterEach(() => {
  for (const container of made.splice(0)) container.destroy()
})

function container(setup: Setup, name = 'p1'): ProjectContainer {
  const made_ = new ProjectContainer(name, 'Project', {
    cache: setup.cache,
    store: setup.store,
    mobile: false,
    batchMs: 5,
    agentSession: setup.agentSession,
    boot: async () => {
      if (!setup.runtime) throw new Error('本地客户端未连接')
      return setup.runtime
    },
  })
  made.push(made_)
  return made_
}

async function idbCache(): Promise<ProjectFileCache> {
  return ProjectFileCache.open({ indexedDB: new IDBFactory(), IDBKeyRange, storage: undefined })
}

function setup(runtime = true): Setup {
  const folder = tempFolder()
  return { folder, cache: ProjectFileCache.over(new MemoryBackend()), store: memoryStore(), runtime: runtime ? new DiskRuntime(folder) : null }
}

/** An initialised folder of `count` files "d<i % folders>/f<i>.txt" holding "content <i>". */
function manyFiles(count: number, folders: number): Record<string, string> {
  const files: Record<string, string> = { '.quorvane-initialized': '' }
  for (let i = 0; i < count; i++) files[`d${i % folders}/f${i}.txt`] = `content ${i}`
  return files
}

/** Starts a container of `s` on a new runtime over its folder once, then closes it. */
async function startOnce(s: Setup): Promise<void> {
  s.runtime = new DiskRuntime(s.folder)
  const once = container(s)
  await once.startRuntime()
  once.destroy()
}

function flatTree(container: ProjectContainer): string[] {
  const out: string[] = []
  const visit = (nodes: ProjectContainer['files']) => {
    for (const node of nodes) {
      out.push(`${node.path}${node.type === 'folder' ? '/' : ''}`)
      visit(node.children ?? [])
    }
  }
  visit(container.files)
  return out
}

describe('synchronising cache and folder', () => {
  it('fills an uninitialised folder from the cache byte for byte and marks it initialised', async () => {
    const s = setup()
    s.cache = await idbCache()
    expect(s.cache.kind).toBe('indexeddb')
    await s.cache.writeFile('/p1/bin/all.bin', everyByte)
    await s.cache.writeFile('/p1/readme.md', '# hi\n')
    await s.cache.mkdir('/p1/empty')
    await container(s).startRuntime()
    expect(new Uint8Array(onDisk(s.folder, 'bin/all.bin')!)).toEqual(everyByte)
    expect(onDisk(s.folder, 'readme.md')!.toString()).toBe('# hi\n')
    expect(existsSync(join(s.folder, 'empty'))).toBe(true)
    expect(existsSync(join(s.folder, '.quorvane-initialized'))).toBe(true)
  })

  it('replaces the cache with an initialised folder, byte for byte, without excluded folders', async () => {
    const s = setup()
    s.cache = await idbCache()
    seed(s.folder, { '.quorvane-initialized': '', 'src/all.bin': everyByte, 'src/a.ts': 'export {}', 'node_modules/x/index.js': 'x', '.git/HEAD': 'ref' })
    s.runtime = new DiskRuntime(s.folder)
    await s.cache.writeFile('/p1/stale.txt', 'old')
    const c = container(s)
    await c.startRuntime()
    expect(await s.cache.readFile('/p1/src/all.bin')).toEqual(everyByte)
    expect(await s.cache.exists('/p1/stale.txt')).toBe(false)
    expect(await s.cache.exists('/p1/node_modules')).toBe(false)
    expect(await s.cache.exists('/p1/.git')).toBe(false)
    expect(flatTree(c)).toEqual(['/src/', '/src/a.ts', '/src/all.bin'])
    expect(c.runtimeState).toBe('ready')
  })

  it('shows cached files at once and reads them while the client is away', async () => {
    const s = setup(false)
    await s.cache.writeFile('/p1/a.txt', 'cached')
    const c = container(s)
    await c.whenCacheLoaded()
    expect(flatTree(c)).toEqual(['/a.txt'])
    expect(await c.readTextFile('/a.txt')).toBe('cached')
    await expect(c.startRuntime()).rejects.toThrow('本地客户端未连接')
    expect(c.runtimeState).toBe('offline')
    await expect(c.readFile('/missing.txt')).rejects.toThrow('当前文件没有本地缓存，请打开客户端后重新连接')
    await expect(c.bootWebContainer()).rejects.toThrow('本地客户端未连接')
  })
})

describe('unsynced edits', () => {
  it('writes an edit made while the client was away to the folder at the next start', async () => {
    const s = setup(false)
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'v1' })
    await s.cache.writeFile('/p1/a.txt', 'v1')
    const offline = container(s)
    await offline.writeTextFile('/a.txt', 'v2 offline')
    await offline.writeTextFile('/new/b.txt', 'new file')
    offline.destroy()

    s.runtime = new DiskRuntime(s.folder)
    const online = container(s)
    await online.startRuntime()
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('v2 offline')
    expect(onDisk(s.folder, 'new/b.txt')!.toString()).toBe('new file')
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('v2 offline')
    expect(online.unsynced.size).toBe(0)
  })

  it('keeps both copies when the folder changed since the edit began, and says so', async () => {
    const s = setup(false)
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'v1' })
    await s.cache.writeFile('/p1/a.txt', 'v1')
    await container(s).writeTextFile('/a.txt', 'mine')
    writeFileSync(join(s.folder, 'a.txt'), 'theirs')

    s.runtime = new DiskRuntime(s.folder)
    const online = container(s)
    const notices: string[] = []
    online.on('notice', (_kind: string, text: string) => notices.push(text))
    await online.startRuntime()
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('theirs')
    expect(onDisk(s.folder, 'a.unsynced.txt')!.toString()).toBe('mine')
    expect(notices).toEqual(['未同步的修改与磁盘上的新版本冲突，已另存为 /a.unsynced.txt'])
  })

  it('keeps an edit the host refused, and writes it once the host accepts', async () => {
    const s = setup()
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'v1' })
    s.runtime = new DiskRuntime(s.folder)
    const first = container(s)
    await first.startRuntime()
    s.runtime.refuseWrites = true
    await expect(first.writeTextFile('/a.txt', 'refused edit')).rejects.toThrow('Permission denied')
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('refused edit')
    first.destroy()

    s.runtime = new DiskRuntime(s.folder)
    s.runtime.refuseWrites = true
    const second = container(s)
    const notices: string[] = []
    second.on('notice', (_kind: string, text: string) => notices.push(text))
    await second.startRuntime()
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('v1')
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('refused edit')
    expect(notices).toEqual(['有 1 个未同步的修改暂时无法写入项目目录，已保留在本地缓存中'])
    second.destroy()

    s.runtime = new DiskRuntime(s.folder)
    await container(s).startRuntime()
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('refused edit')
  })

  it('removes a file deleted while away only when the folder still has the old copy', async () => {
    const s = setup()
    seed(s.folder, { '.quorvane-initialized': '', 'same.txt': 'x', 'changed.txt': 'y' })
    await startOnce(s)
    s.runtime = null
    const offline = container(s)
    await offline.remove('/same.txt')
    await offline.remove('/changed.txt')
    offline.destroy()
    writeFileSync(join(s.folder, 'changed.txt'), 'newer')
    s.runtime = new DiskRuntime(s.folder)
    await container(s).startRuntime()
    expect(onDisk(s.folder, 'same.txt')).toBeNull()
    expect(onDisk(s.folder, 'changed.txt')!.toString()).toBe('newer')
  })
})

describe('a start that fails part-way', () => {
  /** A folder the cache was filled from, then an edit of a.txt while the client is away. */
  async function editedWhileAway(cache = ProjectFileCache.over(new MemoryBackend())): Promise<Setup> {
    const s = setup()
    s.cache = cache
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'v1', 'b.txt': 'b' })
    await startOnce(s)
    s.runtime = null
    const offline = container(s)
    await offline.writeTextFile('/a.txt', 'edit while away')
    offline.destroy()
    return s
  }

  async function startAgain(s: Setup): Promise<void> {
    s.runtime = new DiskRuntime(s.folder)
    await container(s).startRuntime()
  }

  it.each([
    ['the client quits while the edit is written', (r: DiskRuntime) => void (r.quitAt = 'write /workspace/a.txt')],
    ['the host refuses the edit and one file cannot be read', (r: DiskRuntime) => {
      r.refuseWrites = true
      r.reads.set('/workspace/b.txt', 'unreadable')
    }],
  ])('keeps the file and the edit when %s', async (_case, breakRuntime) => {
    const s = await editedWhileAway()
    const failing = new DiskRuntime(s.folder)
    breakRuntime(failing)
    s.runtime = failing
    const broken = container(s)
    await expect(broken.startRuntime()).rejects.toThrow()
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('edit while away')
    expect(flatTree(broken)).toContain('/a.txt')
    broken.destroy()

    await startAgain(s)
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('edit while away')
    expect(onDisk(s.folder, 'b.txt')!.toString()).toBe('b')
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('edit while away')
  })

  it('keeps the file and the edit when the page is closed while the folder is copied', async () => {
    const s = await editedWhileAway()
    const stalled = new DiskRuntime(s.folder)
    stalled.refuseWrites = true
    stalled.reads.set('/workspace/b.txt', 'hang')
    s.runtime = stalled
    void container(s).startRuntime()
    await expect.poll(() => stalled.calls.includes('read /workspace/b.txt')).toBe(true)

    await startAgain(s)
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('edit while away')
    expect(onDisk(s.folder, 'b.txt')!.toString()).toBe('b')
  })

  it('never removes a folder file on the evidence of a half-filled cache', async () => {
    // A start never empties the cache any more, but a cache can still lack the edited file: one
    // left half-filled by an older version, or records the browser dropped. Without the mark of a
    // complete cache the missing copy says nothing: the folder's file must stay.
    const s = await editedWhileAway()
    await s.cache.remove('/p1/a.txt')
    await s.cache.remove('/.qvx-cache-complete/p1')

    await startAgain(s)
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('v1')
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('v1')
  })

  it('loses nothing when the folder read fails part-way: the cache keeps old copies and nothing leaves it', async () => {
    const s = setup()
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'a1', 'b.txt': 'b1', 'c.txt': 'c1' })
    await startOnce(s)
    writeFileSync(join(s.folder, 'a.txt'), 'a2')
    rmSync(join(s.folder, 'c.txt'))
    const failing = new DiskRuntime(s.folder)
    failing.reads.set('/workspace/b.txt', 'unreadable')
    s.runtime = failing
    const broken = container(s)
    await expect(broken.startRuntime()).rejects.toThrow('EACCES')
    // Each file is either the old or the folder's copy; the removal waits for a whole read.
    expect(['a1', 'a2']).toContain(await s.cache.readTextFile('/p1/a.txt'))
    expect(await s.cache.readTextFile('/p1/b.txt')).toBe('b1')
    expect(await s.cache.readTextFile('/p1/c.txt')).toBe('c1')
    expect(flatTree(broken)).toEqual(['/a.txt', '/b.txt', '/c.txt'])
    broken.destroy()

    await startAgain(s)
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('a2')
    expect(await s.cache.exists('/p1/c.txt')).toBe(false)
  })
})

describe('a warm start compares the folder with the cache', () => {
  /** Counts the files the cache writes and the batches it commits. */
  function counting(backend: MemoryBackend): { written: string[]; commits: number } {
    const seen = { written: [] as string[], commits: 0 }
    const write = backend.write.bind(backend)
    backend.write = async (path, bytes) => {
      seen.written.push(path)
      return write(path, bytes)
    }
    const commit = backend.commit.bind(backend)
    backend.commit = async (batch) => {
      seen.commits++
      return commit(batch)
    }
    return seen
  }

  it.each([
    ['memory', async () => ProjectFileCache.over(new MemoryBackend())],
    ['indexeddb', idbCache],
  ])('updates a changed file, adds a new one, drops a removed one and follows a file that became a folder (%s)', async (_kind, open) => {
    const s = setup()
    s.cache = await open()
    seed(s.folder, { '.quorvane-initialized': '', 'same.txt': 'same', 'changed.txt': 'v1', 'gone/x.txt': 'x', 'kind': 'file', 'bin/all.bin': everyByte })
    await startOnce(s)
    writeFileSync(join(s.folder, 'changed.txt'), 'v2')
    rmSync(join(s.folder, 'gone'), { recursive: true })
    rmSync(join(s.folder, 'kind'))
    seed(s.folder, { 'kind/inner.txt': 'inner', 'new/deep/n.txt': 'n' })

    s.runtime = new DiskRuntime(s.folder)
    await container(s).startRuntime()
    expect(await s.cache.readTextFile('/p1/same.txt')).toBe('same')
    expect(await s.cache.readTextFile('/p1/changed.txt')).toBe('v2')
    expect(await s.cache.readTextFile('/p1/kind/inner.txt')).toBe('inner')
    expect(await s.cache.readTextFile('/p1/new/deep/n.txt')).toBe('n')
    expect(await s.cache.readFile('/p1/bin/all.bin')).toEqual(everyByte)
    expect(await s.cache.exists('/p1/gone')).toBe(false)
    expect(await s.cache.exists('/p1/gone/x.txt')).toBe(false)
    expect((await s.cache.stat('/p1/kind'))?.type).toBe('dir')
    expect(await s.cache.exists('/.qvx-cache-complete/p1')).toBe(true)
  })

  it('rewrites only the files that changed, in batches, and shows the tree of the cache', async () => {
    const backend = new MemoryBackend()
    const s = setup()
    s.cache = ProjectFileCache.over(backend)
    seed(s.folder, manyFiles(40, 4))
    await startOnce(s)
    writeFileSync(join(s.folder, 'd1/f5.txt'), 'edited on disk')

    const seen = counting(backend)
    s.runtime = new DiskRuntime(s.folder)
    const warm = container(s)
    await warm.whenCacheLoaded()
    expect(flatTree(warm)).toHaveLength(44)
    await warm.startRuntime()
    expect(seen.written.filter((path) => path !== '/.qvx-cache-complete/p1')).toEqual(['/p1/d1/f5.txt'])
    expect(seen.commits).toBeLessThan(10)
    expect(await s.cache.readTextFile('/p1/d1/f5.txt')).toBe('edited on disk')
    expect(flatTree(warm)).toHaveLength(44)
  })

  it('compares a warm start over readers beside the runtime, and a failed reader leaves its files to the runtime', async () => {
    const s = setup()
    s.cache = await idbCache()
    seed(s.folder, manyFiles(600, 6))
    const opened: Array<{ reads: number; closed: boolean }> = []
    const withReaders = (runtime: DiskRuntime, failAfter: number): DiskRuntime => {
      runtime.openReaders = (count) =>
        Array.from({ length: count }, async (_, index) => {
          const state = { reads: 0, closed: false }
          opened.push(state)
          const reader = {
            usable: true,
            read: async (path: string) => {
              // The second reader's connection goes after a few files.
              if (index === 1 && state.reads >= failAfter) {
                reader.usable = false
                throw new Error('本地客户端连接已断开')
              }
              state.reads++
              return (await runtime.fs.readFile(path)) as Uint8Array
            },
            close: () => {
              reader.usable = false
              state.closed = true
            },
          }
          return reader
        })
      return runtime
    }
    // Filling an empty cache is bound by its writes: no readers.
    s.runtime = withReaders(new DiskRuntime(s.folder), 5)
    const first = container(s)
    await first.startRuntime()
    first.destroy()
    expect(opened).toEqual([])

    writeFileSync(join(s.folder, 'd2/f20.txt'), 'edited on disk')
    writeFileSync(join(s.folder, 'd5/f599.txt'), 'also edited')
    s.runtime = withReaders(new DiskRuntime(s.folder), 5)
    const warm = container(s)
    await warm.startRuntime()
    expect(opened.length).toBeGreaterThan(1)
    expect(opened.every((reader) => reader.closed)).toBe(true)
    expect(opened.filter((reader) => reader.reads > 5).length).toBeGreaterThan(0)
    expect(opened[1]!.reads).toBe(5)
    const cachedFiles = (await s.cache.walk('/p1')).filter((entry) => entry.type === 'file')
    expect(cachedFiles).toHaveLength(600)
    expect(await s.cache.readTextFile('/p1/d2/f20.txt')).toBe('edited on disk')
    expect(await s.cache.readTextFile('/p1/d5/f599.txt')).toBe('also edited')
    expect(await s.cache.readTextFile('/p1/d3/f3.txt')).toBe('content 3')
  })

  it('does not wait for a reader that is slow to open, and closes it once it opens', async () => {
    const s = setup()
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'a1', 'd/b.txt': 'b1' })
    await startOnce(s)
    writeFileSync(join(s.folder, 'a.txt'), 'a2')
    let open!: () => void
    const late = { read: async (): Promise<Uint8Array> => new Uint8Array(0), usable: true, closed: false, close: () => void (late.closed = true) }
    s.runtime = new DiskRuntime(s.folder)
    s.runtime.openReaders = () => [new Promise((resolve) => (open = () => resolve(late)))]
    await container(s).startRuntime()
    expect(await s.cache.readTextFile('/p1/a.txt')).toBe('a2')
    open()
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(late.closed).toBe(true)
  })

  it('keeps every file of a first sync whose reads answer out of order across several batches', async () => {
    const s = setup()
    s.cache = await idbCache()
    seed(s.folder, manyFiles(1200, 12))
    const runtime = new DiskRuntime(s.folder)
    const read = runtime.fs.readFile
    let turn = 0
    runtime.fs.readFile = async (path, encoding) => {
      // Every third answer comes a few turns late, so reads finish out of order.
      if (turn++ % 3 === 0) for (let i = 0; i < 5; i++) await Promise.resolve()
      return read(path, encoding)
    }
    s.runtime = runtime
    const c = container(s)
    await c.startRuntime()
    expect((await s.cache.walk('/p1')).filter((entry) => entry.type === 'file')).toHaveLength(1200)
    expect(flatTree(c).filter((path) => !path.endsWith('/'))).toHaveLength(1200)
  })

  it('keeps an edit the folder did not take, with its folder, though the folder lacks both', async () => {
    const s = setup()
    seed(s.folder, { '.quorvane-initialized': '', 'a.txt': 'a' })
    await startOnce(s)
    s.runtime = null
    await container(s).writeTextFile('/new/deep/b.txt', 'kept edit')
    s.runtime = new DiskRuntime(s.folder)
    s.runtime.refuseWrites = true
    const refused = container(s)
    await refused.startRuntime()
    expect(await s.cache.readTextFile('/p1/new/deep/b.txt')).toBe('kept edit')
    expect(flatTree(refused)).toContain('/new/deep/b.txt')
    expect(refused.unsynced.has('/new/deep/b.txt')).toBe(true)
  })
})

describe('file operations', () => {
  it.each([
    ['agent directory write', true, (c: ProjectContainer) => c.writeFile('/a.txt', 'x')],
    ['agent directory folder', true, (c: ProjectContainer) => c.createDirectory('/d')],
    ['agent directory remove', true, (c: ProjectContainer) => c.remove('/a.txt')],
    ['agent directory rename', true, (c: ProjectContainer) => c.rename('/a.txt', '/b.txt')],
    ['host path write', false, (c: ProjectContainer) => c.writeFile('/Users/me/a.txt', 'x')],
    ['host path rename target', false, (c: ProjectContainer) => c.rename('/a.txt', '/home/me/a.txt')],
    ['windows path remove', false, (c: ProjectContainer) => c.remove('C:\\data\\a.txt')],
  ])('refuses %s with "文件仅供预览"', async (_name, agent, act) => {
    const s = setup()
    if (agent) s.agentSession = 'chat-1'
    await expect(act(container(s))).rejects.toThrow('文件仅供预览')
    expect(s.runtime!.calls.filter((call) => !call.startsWith('read'))).toEqual([])
  })

  it.each([
    ['write', (c: ProjectContainer) => c.writeFile('/../outside.txt', 'x')],
    ['folder', (c: ProjectContainer) => c.createDirectory('a/../../b')],
    ['rename', (c: ProjectContainer) => c.rename('/a.txt', '..\\a.txt')],
  ])('refuses a %s with ".." before touching the cache or the folder', async (_name, act) => {
    const s = setup()
    const c = container(s)
    await c.startRuntime()
    const before = await s.cache.walk('/')
    expect(before.filter((entry) => entry.path.startsWith('/p1'))).toEqual([{ path: '/p1', type: 'dir', size: 0, lastModified: expect.any(Number) }])
    await expect(act(c)).rejects.toThrow('项目路径无效')
    expect(await s.cache.walk('/')).toEqual(before)
    expect(s.runtime!.calls.filter((call) => !call.startsWith('read'))).toEqual([])
  })

  it('writes, renames and removes in the cache and the folder, and reports them in the tree', async () => {
    const s = setup()
    const c = container(s)
    await c.startRuntime()
    const changes: unknown[] = []
    c.on('file-change', (...args: unknown[]) => changes.push(args))
    await c.writeTextFile('/workspace/src/a.ts', 'one')
    expect(onDisk(s.folder, 'src/a.ts')!.toString()).toBe('one')
    expect(await s.cache.readTextFile('/p1/src/a.ts')).toBe('one')
    await c.rename('/src', '/lib')
    expect(onDisk(s.folder, 'lib/a.ts')!.toString()).toBe('one')
    expect(await s.cache.readTextFile('/p1/lib/a.ts')).toBe('one')
    expect(changes).toEqual([['rename', '/src', { dest: '/lib' }]])
    expect(flatTree(c)).toEqual(['/lib/', '/lib/a.ts'])
    await c.remove('/lib')
    expect(existsSync(join(s.folder, 'lib'))).toBe(false)
    expect(await c.exists('/lib/a.ts')).toBe(false)
    expect(flatTree(c)).toEqual([])
  })

  it('creates "a/b/c.txt" with its folders, refuses "/" in a rename and empty names', async () => {
    const s = setup()
    const c = container(s)
    await c.startRuntime()
    const created: string[] = []
    expect(await createFile(c, '/', 'a/b/c.txt', created)).toEqual({ ok: true, text: '文件创建成功', path: '/a/b/c.txt' })
    expect(created).toEqual(['/a', '/a/b'])
    expect(onDisk(s.folder, 'a/b/c.txt')!.length).toBe(0)
    expect(flatTree(c)).toEqual(['/a/', '/a/b/', '/a/b/c.txt'])
    expect(await createFolder(c, '/a', 'x\\y/')).toMatchObject({ ok: true, text: '文件夹创建成功', path: '/a/x/y' })
    expect(existsSync(join(s.folder, 'a/x/y'))).toBe(true)
    const refusals: Array<[Promise<unknown>, string]> = [
      [renameEntry(c, '/a/b/c.txt', 'd/e.txt'), '文件名不能包含 / 或 \\ 字符'],
      [renameEntry(c, '/a/b/c.txt', 'd\\e.txt'), '文件名不能包含 / 或 \\ 字符'],
      [createFile(c, '/', '  '), '文件名不能为空'],
      [createFile(c, '/', '//'), '无效的文件路径'],
      [createFile(c, '/', '../outside.txt'), '无效的文件路径'],
      [createFolder(c, '/', '/'), '文件夹名不能为空'],
    ]
    for (const [result, text] of refusals) expect(await result).toEqual({ ok: false, text })
    expect(await renameEntry(c, '/a/b/c.txt', 'd.txt')).toEqual({ ok: true, text: '重命名成功', path: '/a/b/d.txt' })
    expect(onDisk(s.folder, 'a/b/d.txt')).not.toBeNull()
  })

  it('fails spawn without a runtime', async () => {
    await expect(container(setup(false)).spawn('ls')).rejects.toThrow('web container boot fail')
  })
})

describe('watching', () => {
  it.each([
    ['same path and type collapse to the last', [[['change', '/a'], ['change', '/a']]], [['change', '/a']]],
    ['order of last occurrence', [[['change', '/a'], ['change', '/b']], [['change', '/a']]], [['change', '/b'], ['change', '/a']]],
    ['different types stay apart', [[['add_file', '/a'], ['change', '/a']]], [['add_file', '/a'], ['change', '/a']]],
    ['across batches', [[['remove_file', '/a']], [['add_file', '/a']], [['remove_file', '/a']]], [['add_file', '/a'], ['remove_file', '/a']]],
  ])('dedupes watcher events: %s', (_name, batches, expected) => {
    const events = batches.map((batch) => batch.map(([type, path]) => ({ type, path, mtime: 0, ino: 0 }) as any))
    expect(dedupeEvents(events).map((event) => [event.type, event.path])).toEqual(expected)
  })

  it('applies batches to the cache and the tree, skipping excluded paths', async () => {
    const s = setup()
    const c = container(s)
    await c.startRuntime()
    await new Promise((resolve) => setTimeout(resolve, 0))
    const changes: unknown[] = []
    c.on('file-change', (...args: unknown[]) => changes.push(args))
    seed(s.folder, { 'src/x.ts': 'x1', 'node_modules/m.js': 'm' })
    s.runtime!.emitFiles([{ type: 'add_dir', path: '/src' }, { type: 'add_file', path: '/src/x.ts' }, { type: 'add_file', path: '/node_modules/m.js' }])
    writeFileSync(join(s.folder, 'src/x.ts'), 'x2')
    s.runtime!.emitFiles([{ type: 'change', path: '/src/x.ts' }, { type: 'change', path: '/src/x.ts' }])
    await new Promise((resolve) => setTimeout(resolve, 20))
    await c.settled()
    expect(await s.cache.readTextFile('/p1/src/x.ts')).toBe('x2')
    expect(await s.cache.exists('/p1/node_modules')).toBe(false)
    expect(flatTree(c)).toEqual(['/src/', '/src/x.ts'])
    expect(changes).toEqual([['add', '/src/x.ts'], ['change', '/src/x.ts']])
  })

  // The runtime's watcher compares the folder with what it held when the watch started: the
  // watch must start before the start reads or fills the folder, not after it reports ready.
  it.each([
    ['the moment a first start reports ready', false, 'ready'],
    ['the moment a start on an initialised folder reports ready', true, 'ready'],
    ['while the start reads the folder', true, 'readdir'],
    ['while the start fills an uninitialised folder from the cache', false, 'markInitialized'],
  ] as const)('shows a file another program writes %s', async (_name, initialised, when) => {
    const s = setup()
    if (initialised) seed(s.folder, { '.quorvane-initialized': '', 'old.txt': 'old' })
    else await s.cache.writeFile('/p1/cached.txt', 'cached')
    s.runtime = new DiskRuntime(s.folder)
    const runtime = s.runtime
    let written = false
    const writeOnce = () => {
      if (written) return
      written = true
      writeFileSync(join(s.folder, 'late.txt'), 'late')
    }
    if (when === 'readdir') {
      const readdir = runtime.fs.readdir
      runtime.fs.readdir = async (path, options) => {
        const entries = await readdir(path, options)
        writeOnce()
        return entries
      }
    } else if (when === 'markInitialized') {
      const mark = runtime.markInitialized.bind(runtime)
      runtime.markInitialized = async () => {
        writeOnce()
        await mark()
      }
    }
    const c = container(s)
    c.on('state', (state) => {
      if (state === 'ready' && when === 'ready') writeOnce()
    })
    await c.startRuntime()
    expect(written).toBe(true)
    // Events are applied on later tasks: the runtime's watch polls until they are.
    await expect.poll(async () => {
      runtime.poll()
      await c.settled()
      return flatTree(c)
    }).toContain('/late.txt')
    expect(await s.cache.readTextFile('/p1/late.txt')).toBe('late')
  })

  it('reads a changed file the watcher reports without its bytes, rather than caching it empty', async () => {
    const s = setup()
    seed(s.folder, { '.quorvane-initialized': '', 'big.txt': 'small' })
    const c = container(s)
    await c.startRuntime()
    await expect.poll(() => s.runtime!.watchListener).not.toBeNull()
    writeFileSync(join(s.folder, 'big.txt'), 'larger than what one report carries')
    seed(s.folder, { 'new.txt': 'also too large' })
    // Over the report's budget: the host sends these changes with "buffer" null.
    s.runtime!.poll(0)
    await expect.poll(async () => {
      await c.settled()
      return s.cache.readTextFile('/p1/big.txt')
    }).toBe('larger than what one report carries')
    await expect.poll(() => s.cache.readTextFile('/p1/new.txt').catch(() => null)).toBe('also too large')
  })

  it('takes the fill of an uninitialised folder back from the watch without writing the cache again', async () => {
    const s = setup()
    await s.cache.writeFile('/p1/a.txt', 'a')
    await s.cache.writeFile('/p1/src/b.txt', 'bb')
    const c = container(s)
    await c.startRuntime()
    expect(onDisk(s.folder, 'src/b.txt')!.toString()).toBe('bb')
    const writes = vi.spyOn(s.cache, 'writeFile')
    const changes: unknown[] = []
    c.on('file-change', (...args: unknown[]) => changes.push(args))
    // The fill's files come back as additions; one of them over the report's budget.
    s.runtime!.poll(1)
    await expect.poll(async () => {
      await c.settled()
      return changes.length
    }).toBe(2)
    expect(writes).not.toHaveBeenCalled()
    expect(await s.cache.readTextFile('/p1/src/b.txt')).toBe('bb')
    expect(flatTree(c)).toEqual(['/src/', '/src/b.txt', '/a.txt'])
  })

  it('lists agent folders on demand, filtered, and relists a listed folder on events', async () => {
    const s = setup()
    s.agentSession = 'chat-1'
    seed(s.folder, { '.quorvane-initialized': '', '.desktop-runtime-approved': '', 'b.txt': '', 'A/x.txt': '', '.git/HEAD': '' })
    const c = container(s, 'agent:chat-1')
    await c.startRuntime()
    await new Promise((resolve) => setTimeout(resolve, 0))
    await c.loadAgentDirectory('')
    expect(flatTree(c)).toEqual(['/A/', '/b.txt'])
    await c.ensureAgentPathLoaded('/A/x.txt')
    expect(flatTree(c)).toEqual(['/A/', '/A/x.txt', '/b.txt'])
    expect(c.isAbsoluteHostPath('/home/me/x')).toBe(true)
    seed(s.folder, { 'A/y.txt': '' })
    s.runtime!.emitFiles([{ type: 'add_file', path: '/A/y.txt' }])
    await new Promise((resolve) => setTimeout(resolve, 20))
    await c.settled()
    expect(flatTree(c)).toEqual(['/A/', '/A/x.txt', '/A/y.txt', '/b.txt'])
  })
})

describe('path rules', () => {
  it.each([
    ['/node_modules', true], ['/src/node_modules/x', true], ['/a/.GIT', true], ['/x/.DS_Store', true], ['/dist', true],
    ['/distance.txt', false], ['/src/builder/a', false], ['/my.git', false], ['/a/venvs/x', false], ['/coverage/x', true],
  ])('excludes %s: %s', (path, excluded) => {
    expect(isExcluded(path)).toBe(excluded)
  })

  it('marks a tree built from the cache excluded exactly where the path rules say, for any list of names', async () => {
    const cache = ProjectFileCache.over(new MemoryBackend())
    const paths = [
      '/node_modules/a/b.js', '/src/Node_Modules/x.js', '/src/builder/a.ts', '/a/.GIT/config', '/my.git/x', '/DIST',
      '/distance.txt', '/docs/api/v1/readme.md', '/docs/api2/x', '/Out/gen/y', '/x/out',
    ]
    for (const path of paths) await cache.writeFile(`/p${path}`, '')
    const flatten = (nodes: FileNode[]): FileNode[] => nodes.flatMap((node) => [node, ...flatten(node.children ?? [])])
    // The default names, other single names, and names that span folders or are empty (whole-path rules).
    for (const excludes of [undefined, ['out', 'API'], ['docs/api', 'gen'], ['', 'x']]) {
      const tree = new FileTreeModel(excludes ?? ['node_modules', '.git', 'dist', 'build'], new Emitter('tree'))
      await tree.rebuild(cache, '/p')
      const nodes = flatten(tree.files)
      expect(nodes.length).toBeGreaterThan(paths.length)
      for (const node of nodes) {
        expect(node.excluded, `${node.path} with ${JSON.stringify(excludes)}`).toBe(isExcluded(node.path, excludes ?? ['node_modules', '.git', 'dist', 'build']))
      }
    }
  })

  it.each([
    ['/Users/a', true], ['/home/u/x', true], ['/tmp/x', true], ['C:/x', true], ['d:\\x', true], ['/src/x', false], ['/homework', false], ['workspace/a', false],
  ])('host path %s: %s', (path, host) => {
    expect(isAbsoluteHostPath(path)).toBe(host)
  })
})

it('keeps the folder copy of a file that is not in the cache', async () => {
  const s = setup()
  seed(s.folder, { '.quorvane-initialized': '', 'node_modules/a.js': 'module' })
  s.runtime = new DiskRuntime(s.folder)
  const c = container(s)
  await c.startRuntime()
  expect(await c.readTextFile('/node_modules/a.js')).toBe('module')
  expect(readFileSync(join(s.folder, 'node_modules/a.js'), 'utf8')).toBe('module')
})

// Saving a file of an ordinary project, and the watcher's report of it coming back.
import { afterEach, describe, expect, it } from 'vitest'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { MemoryBackend, OpfsBackend, ProjectFileCache, type CacheBackend } from '../../src/workspace/fileCache'
import { ProjectContainer } from '../../src/workspace/container'
import type { FileEvent } from '../../src/runtime/projectRuntime'
import { memoryStore } from '../../src/workspace/unsynced'
import { DiskRuntime, onDisk, tempFolder } from './diskRuntime'
import { useChineseTexts } from '../support/language'
import { fakeOpfsStorage } from './fakeOpfs'

useChineseTexts()

const made: ProjectContainer[] = []
afterEach(() => {
  for (const container of made.splice(0)) container.destroy()
})

/** A started container over a real folder, with a count of the cache writes of each path. */
async function started(makeBackend: () => Promise<CacheBackend> = async () => new MemoryBackend()) {
  const folder = tempFolder()
  const runtime = new DiskRuntime(folder)
  const backend = await makeBackend()
  const writes: string[] = []
  const write = backend.write.bind(backend)
  backend.write = async (path, bytes) => {
    writes.push(path)
    return write(path, bytes)
  }
  const cache = ProjectFileCache.over(backend)
  const container = new ProjectContainer('p1', 'Project', { cache, store: memoryStore(), mobile: false, batchMs: 5, boot: async () => runtime })
  made.push(container)
  await container.startRuntime()
  await expect.poll(() => runtime.watchListener !== null).toBe(true)
  const changes: string[] = []
  container.on('file-change', (kind: string, path: string) => changes.push(`${kind} ${path}`))
  /** Delivers one watcher batch, as the host sends it, and waits until it is applied. */
  const deliver = async (events: Array<{ type: FileEvent['type']; path: string; content?: string }>) => {
    const before = changes.length
    runtime.watchListener!(
      events.map((event) => ({
        type: event.type,
        path: `/workspace${event.path}`,
        mtime: 0,
        ino: 0,
        ...(event.content === undefined ? {} : { buffer: new TextEncoder().encode(event.content) }),
      })),
    )
    await expect.poll(() => changes.length > before).toBe(true)
    await container.settled()
  }
  const cached = (path: string) => cache.readTextFile(`/p1${path}`)
  const writesOf = (path: string) => writes.filter((at) => at === `/p1${path}`).length
  return { folder, runtime, container, deliver, cached, writesOf, changes }
}

describe('saving a file', () => {
  it('sends one "write", no "mkdir", also into folders that do not exist yet', async () => {
    const s = await started()
    s.runtime.calls.length = 0
    await s.container.writeTextFile('/deep/er/a.txt', 'saved')
    expect(s.runtime.calls).toEqual(['write /workspace/deep/er/a.txt'])
    expect(onDisk(s.folder, 'deep/er/a.txt')!.toString()).toBe('saved')
    expect(await s.cached('/deep/er/a.txt')).toBe('saved')
  })

  it('does not write the watcher\'s echo of a save into the cache again, and still reports it', async () => {
    const s = await started()
    await s.container.writeTextFile('/a.txt', 'v1')
    expect(s.writesOf('/a.txt')).toBe(1)
    await s.deliver([{ type: 'add_file', path: '/a.txt', content: 'v1' }])
    await s.deliver([{ type: 'change', path: '/a.txt', content: 'v1' }])
    expect(s.writesOf('/a.txt')).toBe(1)
    expect(await s.cached('/a.txt')).toBe('v1')
    expect(s.changes).toEqual(['add /a.txt', 'change /a.txt'])
  })

  it.each([
    ['a change made on disk after the save', ['v1', 'theirs'], 'theirs'],
    ['a change back to the saved bytes after another change', ['v1', 'theirs', 'v1'], 'v1'],
    ['a change back to the bytes of an earlier save once the later save was reported', ['v1', 'older'], 'older'],
  ])('lets %s land in the cache', async (_case, reported, final) => {
    const s = await started()
    await s.container.writeTextFile('/a.txt', 'older')
    await s.container.writeTextFile('/a.txt', 'v1')
    for (const content of reported) {
      writeFileSync(join(s.folder, 'a.txt'), content)
      await s.deliver([{ type: 'change', path: '/a.txt', content }])
      expect(await s.cached('/a.txt')).toBe(content)
    }
    expect(await s.cached('/a.txt')).toBe(final)
  })

  it.each([
    ['memory', async () => new MemoryBackend()],
    ['opfs', async () => (await OpfsBackend.open(fakeOpfsStorage()))!],
  ] as Array<[string, () => Promise<CacheBackend>]>)(
    'keeps the last save in the cache (%s) when the folder is reported as an earlier save left it, so a search finds the saved text',
    async (_kind, makeBackend) => {
      const s = await started(makeBackend)
      for (const text of ['hello', 'hello from', 'hello from the editor']) await s.container.writeTextFile('/a.txt', text)
      // The watcher read the folder before the last save reached it; the report comes after that save.
      await s.deliver([{ type: 'change', path: '/a.txt', content: 'hello from' }])
      expect(await s.cached('/a.txt')).toBe('hello from the editor')
      expect((await s.container.searchText('editor')).map((result) => result.path)).toEqual(['/a.txt'])
      await s.deliver([{ type: 'change', path: '/a.txt', content: 'hello from the editor' }])
      expect(await s.cached('/a.txt')).toBe('hello from the editor')
      expect(s.writesOf('/a.txt')).toBe(3)
      expect(s.changes).toEqual(['change /a.txt', 'change /a.txt'])
      // Another program then writes what an earlier save held: that lands.
      writeFileSync(join(s.folder, 'a.txt'), 'hello')
      await s.deliver([{ type: 'change', path: '/a.txt', content: 'hello' }])
      expect(await s.cached('/a.txt')).toBe('hello')
    },
  )

  it('keeps a newer edit in the cache when the echo of an earlier save arrives while it is written', async () => {
    const s = await started()
    await s.container.writeTextFile('/a.txt', 'v1')
    const write = s.runtime.fs.writeFile
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    s.runtime.fs.writeFile = async (path, data) => {
      await held
      return write(path, data)
    }
    const saving = s.container.writeTextFile('/a.txt', 'v2')
    await expect.poll(() => s.cached('/a.txt')).toBe('v2')
    await s.deliver([{ type: 'change', path: '/a.txt', content: 'v1' }])
    expect(await s.cached('/a.txt')).toBe('v2')
    release()
    await saving
    expect(onDisk(s.folder, 'a.txt')!.toString()).toBe('v2')
    await s.deliver([{ type: 'change', path: '/a.txt', content: 'v2' }])
    expect(await s.cached('/a.txt')).toBe('v2')
  })

  it('caches a file again once it was removed, renamed away or replaced by a folder', async () => {
    const s = await started()
    await s.container.writeTextFile('/a.txt', 'v1')
    await s.deliver([{ type: 'remove_file', path: '/a.txt' }])
    await s.deliver([{ type: 'add_file', path: '/a.txt', content: 'v1' }])
    expect(await s.cached('/a.txt')).toBe('v1')

    await s.container.writeTextFile('/b.txt', 'b')
    await s.container.rename('/b.txt', '/c.txt')
    await s.container.writeTextFile('/b.txt', 'b')
    await s.container.remove('/b.txt')
    await s.deliver([{ type: 'add_file', path: '/b.txt', content: 'b' }])
    expect(await s.cached('/b.txt')).toBe('b')
  })
})

// A runtime over a real folder: what the host's runtime actions do, for the workspace's tests.
// The test pushes watcher events itself and can make the host refuse writes.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { DirectoryEntry, FileEvent, MountTree } from '../../src/runtime/projectRuntime'
import { decodeRead, type EncodingOption } from '../../src/runtime/encoding'
import type { SessionReader } from '../../src/runtime/sessionReaders'
import type { WorkspaceRuntime } from '../../src/workspace/container'

export function tempFolder(): string {
  return mkdtempSync(join(tmpdir(), 'qvx-workspace-'))
}

export class DiskRuntime implements WorkspaceRuntime {
  readonly workdir = '/workspace'
  readonly activePorts = new Map<number, string>()
  refuseWrites = false
  closed = false
  /** The client quits when this action ("write /workspace/a.txt") is asked: it and every later call fail. */
  quitAt: string | null = null
  gone = false
  /** Runtime paths whose read fails ("unreadable") or never answers ("hang"). */
  readonly reads = new Map<string, 'unreadable' | 'hang'>()
  watchListener: ((events: FileEvent[]) => void) | null = null
  /** Readers beside this runtime's own connection; none unless a test gives them. */
  openReaders?: (count: number) => Array<Promise<SessionReader | null>>
  readonly calls: string[] = []
  private readonly listeners = new Map<string, Set<(...args: any[]) => void>>()

  constructor(
    readonly root: string,
    public initialized = existsSync(join(root, '.quorvane-initialized')),
  ) {}

  host(path: string): string {
    if (path !== '/workspace' && !path.startsWith('/workspace/')) throw new Error('路径超出项目目录')
    if (path.split('/').includes('..')) throw new Error('项目路径无效')
    return join(this.root, path.slice('/workspace'.length))
  }

  private reach(action: string): void {
    if (action === this.quitAt) this.gone = true
    if (this.gone) throw new Error('连接失败，请先打开客户端后重试。仍可查看已保存的项目文件。')
  }

  private refuse(action: string): void {
    this.calls.push(action)
    this.reach(action)
    if (this.closed) throw new Error('请求已断开，请重试')
    if (this.refuseWrites) throw new Error('Permission denied (os error 13)')
  }

  readonly fs = {
    readFile: async (path: string, encoding?: EncodingOption) => {
      this.calls.push(`read ${path}`)
      this.reach(`read ${path}`)
      const behaviour = this.reads.get(path)
      if (behaviour === 'hang') return new Promise<never>(() => {})
      if (behaviour === 'unreadable') throw new Error(`EACCES: permission denied, open '${path}'`)
      return decodeRead(new Uint8Array(readFileSync(this.host(path))), encoding)
    },
    readExternalFile: async (path: string, encoding?: EncodingOption) => decodeRead(new Uint8Array(readFileSync(path)), encoding),
    writeFile: async (path: string, data: string | ArrayBuffer | ArrayBufferView | readonly number[]) => {
      this.refuse(`write ${path}`)
      const bytes = typeof data === 'string' ? Buffer.from(data) : Buffer.from(data as Uint8Array)
      // As the host's "write": the missing parent folders are created.
      mkdirSync(join(this.host(path), '..'), { recursive: true })
      writeFileSync(this.host(path), bytes)
    },
    mkdir: async (path: string) => {
      this.refuse(`mkdir ${path}`)
      mkdirSync(this.host(path), { recursive: true })
    },
    rm: async (path: string) => {
      this.refuse(`remove ${path}`)
      rmSync(this.host(path), { recursive: true })
    },
    rename: async (path: string, destination: string) => {
      this.refuse(`rename ${path}`)
      renameSync(this.host(path), this.host(destination))
    },
    readdir: async (path: string, _options: { withFileTypes: true }): Promise<DirectoryEntry[]> => {
      this.reach(`readdir ${path}`)
      const entries = readdirSync(this.host(path), { withFileTypes: true })
      return entries.map((entry) => ({
        name: entry.name,
        isDirectory: () => entry.isDirectory(),
        isFile: () => entry.isFile(),
        isSymbolicLink: () => entry.isSymbolicLink(),
      }))
    },
  }

  readonly internal = {
    watchPaths: async (_options: unknown, listener: (events: FileEvent[]) => void) => {
      this.watchListener = listener
      // As the host's watcher: what the folder holds now is the state later polls compare with.
      this.watched = snapshotFolder(this.root)
      return () => {
        if (this.watchListener === listener) this.watchListener = null
      }
    },
  }

  /** The folder as the current watch last saw it (null before any watch). */
  private watched: Snapshot | null = null

  /**
   * One poll of the host's watcher: the changes of the folder since the watch started or since
   * the previous poll, files with their bytes while they fit in `budget` (then without, as the
   * host sends "buffer" null), delivered as one batch when there are any.
   */
  poll(budget = Number.POSITIVE_INFINITY): void {
    if (!this.watched || !this.watchListener) return
    const before = this.watched
    const after = snapshotFolder(this.root)
    this.watched = after
    const events: FileEvent[] = []
    let left = budget
    for (const [rel, print] of after) {
      const earlier = before.get(rel)
      if (earlier && earlier.size === print.size && earlier.mtimeNs === print.mtimeNs && earlier.dir === print.dir) continue
      const type: FileEvent['type'] = print.dir ? 'add_dir' : earlier ? 'change' : 'add_file'
      const event: FileEvent = { type, path: `/workspace${rel}`, mtime: 0, ino: 0 }
      if (!print.dir && print.size <= left) {
        event.buffer = new Uint8Array(readFileSync(join(this.root, rel)))
        left -= print.size
      }
      events.push(event)
    }
    for (const [rel, print] of before) {
      if (!after.has(rel)) events.push({ type: print.dir ? 'remove_dir' : 'remove_file', path: `/workspace${rel}`, mtime: 0, ino: 0 })
    }
    if (events.length > 0) this.watchListener(events)
  }

  /** Delivers one watcher batch as the host would: paths under "/workspace", content of files. */
  emitFiles(events: Array<{ type: FileEvent['type']; path: string }>): void {
    this.watchListener?.(
      events.map((event) => {
        const file = this.host(`/workspace${event.path}`)
        const withContent = (event.type === 'add_file' || event.type === 'change') && existsSync(file) && statSync(file).isFile()
        return { type: event.type, path: `/workspace${event.path}`, mtime: 0, ino: 0, ...(withContent ? { buffer: new Uint8Array(readFileSync(file)) } : {}) }
      }),
    )
  }

  async markInitialized(): Promise<void> {
    writeFileSync(join(this.root, '.quorvane-initialized'), '')
    this.initialized = true
  }

  async mount(tree: MountTree, options: { mountPoint?: string } = {}): Promise<void> {
    const place = async (at: string, subtree: MountTree) => {
      for (const [name, entry] of Object.entries(subtree)) {
        const path = `${at}/${name}`
        if ('directory' in entry) {
          await this.fs.mkdir(path)
          await place(path, entry.directory as MountTree)
        } else {
          await this.fs.writeFile(path, (entry as { file: { contents: Uint8Array } }).file.contents)
        }
      }
    }
    await place(options.mountPoint ?? '/workspace', tree)
  }

  on(event: string, callback: (...args: any[]) => void): () => void {
    let set = this.listeners.get(event)
    if (!set) this.listeners.set(event, (set = new Set()))
    set.add(callback)
    return () => set!.delete(callback)
  }

  emit(event: string, ...args: unknown[]): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(...args)
  }

  async teardown(): Promise<void> {
    this.closed = true
  }

  async spawn(): Promise<never> {
    throw new Error('no processes here')
  }
}

interface Fingerprint {
  size: number
  mtimeNs: bigint
  dir: boolean
}

/** Project path ("/a/b.txt") → what the host's watcher compares; the runtime's marker left out. */
type Snapshot = Map<string, Fingerprint>

function snapshotFolder(root: string): Snapshot {
  const out: Snapshot = new Map()
  const walk = (rel: string) => {
    for (const entry of readdirSync(join(root, rel), { withFileTypes: true })) {
      if (entry.isSymbolicLink() || entry.name === '.quorvane-initialized') continue
      const path = `${rel}/${entry.name}`
      const stat = statSync(join(root, path), { bigint: true })
      out.set(path, { size: Number(stat.size), mtimeNs: stat.mtimeNs, dir: entry.isDirectory() })
      if (entry.isDirectory()) walk(path)
    }
  }
  walk('')
  return out
}

/** Writes files into a folder: path → text or bytes. */
export function seed(root: string, files: Record<string, string | Uint8Array>): void {
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(root, path, '..'), { recursive: true })
    writeFileSync(join(root, path), content)
  }
}

export function onDisk(root: string, path: string): Buffer | null {
  const file = join(root, path)
  return existsSync(file) ? readFileSync(file) : null
}

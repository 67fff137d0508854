// The files of a runtime session: reads and writes under its root (`fs`, in the shape of Node's
// fs where callers expect it), the agent's text and image reads and edits, the watch of the root
// and the batches of changes the host sends for it, and the import of a tree of files.

import { RuntimeAction } from '../bridge/runtimeActions'
import { translate } from '../i18n'
import { bytesFromAnswer, bytesToWrite, decodeExternalRead, decodeRead, type EncodingOption } from './encoding'
import type { RuntimeCaller } from './runtimeCall'
import { kNoSymlinkImport, kUseFileSearch, kUseTextSearch } from './texts'

export const kWorkdir = '/workspace'
export const kDefaultExcludes: readonly string[] = ['node_modules', '.git', 'venv']

export type FileEventType = 'add_file' | 'add_dir' | 'change' | 'remove_file' | 'remove_dir'

export interface FileEvent {
  type: FileEventType
  path: string
  buffer?: Uint8Array
  mtime: number
  ino: number
}

export type FileListener = (events: FileEvent[]) => void

export interface WatchOptions {
  desktopExcludes?: readonly string[]
  includeContent?: boolean
}

export interface DirectoryEntry {
  name: string
  isDirectory(): boolean
  isFile(): boolean
  isSymbolicLink(): boolean
}

export type MountTree = Record<string, MountEntry>
export type MountEntry = { directory: MountTree } | { file: { contents: string | Uint8Array } } | Record<string, unknown>

export type WriteData = string | ArrayBuffer | ArrayBufferView | readonly number[]

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function joinPath(folder: string, name: string): string {
  return `${folder.replace(/\/+$/, '')}/${name}`
}

function report(what: string, error: unknown): void {
  console.error(what, error)
}

export class RuntimeFiles {
  private listener: FileListener | undefined

  /** `call` sends the session's actions; `closed` tells whether the session has ended. */
  constructor(
    private readonly call: RuntimeCaller,
    private readonly closed: () => boolean,
  ) {}

  readTextFile(path: string, offsetLine = 1, limitLines = 200): Promise<string> {
    return this.call(RuntimeAction.readText, { path, offsetLine, limitLines })
  }

  readImages(paths: string[]): Promise<Array<{ path: string; mimeType: string; data: string }>> {
    return this.call(RuntimeAction.readImages, { paths })
  }

  externalFileChangeTarget(path: string, signal?: AbortSignal): Promise<string | null> {
    return this.call(RuntimeAction.fileChangeTarget, { path }, signal)
  }

  editFile(path: string, oldText: string, newText: string, replaceAll = false, approvedPath?: string, signal?: AbortSignal): Promise<{ edited: true }> {
    return this.call(RuntimeAction.edit, { path, oldText, newText, replaceAll, approvedPath }, signal)
  }

  writeTextFile(path: string, content: string, append = false, approvedPath?: string, signal?: AbortSignal): Promise<true> {
    return this.call(RuntimeAction.writeText, { path, content, append, approvedPath }, signal)
  }

  readonly fs = {
    readFile: async (path: string, encoding?: EncodingOption): Promise<Uint8Array | string> =>
      decodeRead(bytesFromAnswer(await this.call(RuntimeAction.read, { path })), encoding),
    readExternalFile: async (path: string, encoding?: EncodingOption): Promise<Uint8Array | string> =>
      decodeExternalRead(bytesFromAnswer(await this.call(RuntimeAction.readExternal, { path })), encoding),
    writeFile: async (path: string, data: WriteData): Promise<void> => {
      await this.call(RuntimeAction.write, { path, bytes: Array.from(bytesToWrite(data)) })
    },
    mkdir: async (path: string): Promise<void> => {
      await this.call(RuntimeAction.mkdir, { path })
    },
    rm: async (path: string): Promise<void> => {
      await this.call(RuntimeAction.remove, { path })
    },
    rename: async (path: string, destination: string): Promise<void> => {
      await this.call(RuntimeAction.rename, { path, destination })
    },
    readdir: async (path: string, options: { withFileTypes?: boolean } = {}): Promise<string[] | DirectoryEntry[]> => {
      const answer = await this.call(RuntimeAction.readdir, { path })
      const entries = (Array.isArray(answer) ? answer : []).filter(isObject)
      if (!options.withFileTypes) return entries.map((entry) => String(entry.name))
      return entries.map((entry) => ({
        name: String(entry.name),
        isDirectory: () => entry.directory === true,
        isFile: () => entry.file === true,
        isSymbolicLink: () => entry.symlink === true,
      }))
    },
  }

  readonly internal = {
    /**
     * Watches the root: `listener` gets every batch of changes until the returned function
     * stops the watch. A newer watch of this session replaces the older one on the host.
     */
    watchPaths: async (options: WatchOptions, listener: FileListener): Promise<() => void> => {
      this.listener = listener
      try {
        await this.call(RuntimeAction.watch, {
          excludes: options.desktopExcludes ?? kDefaultExcludes,
          includeContent: options.includeContent !== false,
        })
      } catch (error) {
        if (this.listener === listener) this.listener = undefined
        throw error
      }
      return () => {
        if (this.listener === listener) this.listener = undefined
        if (this.closed()) return
        this.call(RuntimeAction.unwatch).catch((error: unknown) => report('stopping a file watch failed', error))
      }
    },
    createFolder: (path: string) => this.fs.mkdir(path),
    writeFile: (path: string, data: WriteData) => this.fs.writeFile(path, data),
    fileSearch: (): Promise<never> => Promise.reject(new Error(kUseFileSearch)),
    textSearch: (): Promise<never> => Promise.reject(new Error(kUseTextSearch)),
  }

  /** Creates `tree` under `mountPoint`, folders before their content. */
  async mount(tree: MountTree, options: { mountPoint?: string } = {}): Promise<void> {
    const folder = options.mountPoint ?? kWorkdir
    for (const [name, value] of Object.entries(tree)) {
      const path = joinPath(folder, name)
      const entry: unknown = value
      if (isObject(entry) && isObject(entry.directory)) {
        await this.fs.mkdir(path)
        await this.mount(entry.directory as MountTree, { mountPoint: path })
      } else if (isObject(entry) && isObject(entry.file) && 'contents' in entry.file) {
        await this.fs.writeFile(path, entry.file.contents as string | Uint8Array)
      } else {
        throw new Error(translate(kNoSymlinkImport))
      }
    }
  }

  /** Hands a "files" event's batch to the watch's listener (content as bytes); nothing without a watch. */
  deliver(events: unknown): void {
    const listener = this.listener
    if (!listener || !Array.isArray(events)) return
    const batch = events.filter(isObject).map((event) => {
      const out = { ...event } as unknown as FileEvent
      if (event.buffer !== undefined && event.buffer !== null) {
        try {
          out.buffer = bytesFromAnswer(event.buffer)
        } catch {
          delete out.buffer
        }
      }
      return out
    })
    try {
      listener(batch)
    } catch (error) {
      report('file listener failed', error)
    }
  }

  /** Forgets the watch's listener (the session ended). */
  stop(): void {
    this.listener = undefined
  }
}

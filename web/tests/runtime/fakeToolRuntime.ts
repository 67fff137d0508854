// A scripted runtime under AgentToolHost: records every action it is asked for, holds files in
// memory and runs processes the test drives (output, exit, kill).
import { vi } from 'vitest'
import type { RuntimeProcess } from '../../src/runtime/projectRuntime'
import type { ToolRuntime } from '../../src/runtime/agentTools'

export class FakeProcess implements RuntimeProcess {
  readonly id = 'process-1'
  readonly output: ReadableStream<string>
  readonly exit: Promise<number>
  readonly exitStatus: Promise<number | undefined>
  readonly stdout = new ReadableStream<string>({ start: (c) => c.close() })
  readonly stderr = new ReadableStream<string>({ start: (c) => c.close() })
  readonly input = new WritableStream<string>()
  killed = 0
  /** The exit code a kill ends the process with. */
  killCode = 137
  private controller!: ReadableStreamDefaultController<string>
  private resolveExit!: (code: number) => void
  private ended = false

  constructor(readonly command: string, readonly args: string[], readonly options: unknown) {
    this.output = new ReadableStream<string>({ start: (c) => void (this.controller = c) })
    this.exit = new Promise((resolve) => (this.resolveExit = resolve))
    this.exitStatus = this.exit
  }

  emit(text: string): void {
    this.controller.enqueue(text)
  }

  end(code: number): void {
    if (this.ended) return
    this.ended = true
    this.controller.close()
    this.resolveExit(code)
  }

  kill = async (): Promise<void> => {
    this.killed += 1
    queueMicrotask(() => this.end(this.killCode))
  }

  resize = async (): Promise<void> => undefined
}

export const kLinuxEnvironment = {
  platform: 'linux',
  osVersion: 'Debian GNU/Linux 12',
  arch: 'x86_64',
  shell: '/bin/bash',
  shellArgs: ['-c'],
  cwd: '/home/user/work',
  timezone: 'Europe/Berlin',
  utcOffsetMinutes: 60,
  locale: 'de-DE',
  homeDirectory: '/home/user',
  tempDirectory: '/tmp',
  node: '/usr/bin/node',
  nodeVersion: 'v20.19.2',
  python: '/usr/bin/python3',
  displays: null,
}

export const kClock = { currentDate: '2026-12-14', currentTime: '2026-12-14T15:00:00.000Z', timezone: 'UTC', utcOffsetMinutes: 0, locale: 'en-US' }

export class FakeToolRuntime implements ToolRuntime {
  environment: Record<string, unknown> | undefined = { ...kLinuxEnvironment }
  supportsExternalFileChanges = true
  readonly actions: Array<[string, ...unknown[]]> = []
  readonly files = new Map<string, Uint8Array>()
  entries: Array<{ name: string; directory: boolean; file: boolean; symlink?: boolean }> = []
  readonly processes: FakeProcess[] = []
  /** Runs when a process starts; drives its output and exit. */
  onSpawn: (process: FakeProcess) => void = (process) => process.end(0)
  teardown = vi.fn(async () => undefined)

  currentTime = vi.fn(async (): Promise<Record<string, unknown>> => ({ ...kClock }))

  readTextFile = async (path: string, offsetLine = 1, limitLines = 200) => {
    this.actions.push(['read_text', path, offsetLine, limitLines])
    return '   1 | text'
  }

  readImages = async (paths: string[]) => {
    this.actions.push(['read_images', paths])
    return paths.map((path) => ({ path: path.replace('/workspace', '/home/user/work'), mimeType: 'image/png', data: 'iVBORw0=' }))
  }

  externalTarget: string | null = null
  externalFileChangeTarget = async (path: string) => {
    this.actions.push(['file_change_target', path])
    return this.externalTarget
  }

  editFile = async (path: string, oldText: string, newText: string, replaceAll = false, approvedPath?: string) => {
    this.actions.push(['edit', path, oldText, newText, replaceAll, approvedPath])
    return { edited: true as const }
  }

  writeTextFile = async (path: string, content: string, append = false, approvedPath?: string) => {
    this.actions.push(['write_text', path, content.length, append, approvedPath])
    return true as const
  }

  spawn = async (command: string, args: string[] = [], options?: unknown) => {
    const process = new FakeProcess(command, args, options)
    this.processes.push(process)
    this.actions.push(['spawn', command, args, options])
    queueMicrotask(() => this.onSpawn(process))
    return process
  }

  readonly fs = {
    readFile: async (path: string) => {
      this.actions.push(['read', path])
      const bytes = this.files.get(path)
      if (!bytes) throw new Error('No such file or directory (os error 2)')
      return bytes
    },
    writeFile: async (path: string, data: unknown) => {
      this.actions.push(['write', path])
      this.files.set(path, data as Uint8Array)
    },
    readdir: async (path: string, options: { withFileTypes?: boolean } = {}) => {
      this.actions.push(['readdir', path])
      if (!options.withFileTypes) return this.entries.map((entry) => entry.name)
      return this.entries.map((entry) => ({
        name: entry.name,
        isDirectory: () => entry.directory,
        isFile: () => entry.file,
        isSymbolicLink: () => entry.symlink === true,
      }))
    },
  }

  spawned(): boolean {
    return this.actions.some(([action]) => action === 'spawn')
  }
}

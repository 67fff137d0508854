// The workspace API a panel hands out with its "ready" event (artifact blocks write through it).

import { translate } from '../i18n'
import type { ProjectContainer } from './container'
import { kPreviewOnly, kProjectClosed, kTerminalNotFound } from './texts'

export interface ExecuteOptions {
  pid: string
  command: string
  showCommand?: boolean
  exceptionExit?: boolean
  signal?: AbortSignal
}

/** The panel's terminals as the API uses them; the terminal manager provides it. */
export interface WorkspaceTerminals {
  getOrCreateTerminal(name: string): Promise<{ pid: string }>
  /** Runs a command in a terminal; fails "Terminal not found: <pid>" for an unknown one. */
  executeCommand(options: ExecuteOptions): Promise<{ code: number }>
}

export interface WorkspaceApi {
  readFile(path: string): Promise<{ path: string; content: string }>
  writeFile(path: string, content: string): Promise<{ path: string }>
  writeTextFile(path: string, content: string): Promise<{ path: string }>
  createDirectory(path: string): Promise<{ path: string }>
  deleteFile(path: string): Promise<{ path: string }>
  getOrCreateTerminal(name: string): Promise<{ pid: string }>
  executeCommand(options: ExecuteOptions): Promise<{ code: number }>
}

export interface ApiSource {
  container: ProjectContainer
  /** The panel's terminals, once it has them. */
  terminals(): WorkspaceTerminals | null
  /** True once the panel is unmounted. */
  closed(): boolean
}

export function createWorkspaceApi(source: ApiSource): WorkspaceApi {
  const open = () => {
    if (source.closed() || source.container.destroyed) throw new Error(translate(kProjectClosed))
  }
  const writable = () => {
    open()
    if (source.container.readOnly) throw new Error(translate(kPreviewOnly))
  }
  const terminals = (pid?: string): WorkspaceTerminals => {
    const manager = source.terminals()
    if (!manager) throw new Error(pid === undefined ? translate(kProjectClosed) : `${kTerminalNotFound}${pid}`)
    return manager
  }
  const write = async (path: string, content: string) => {
    writable()
    await source.container.writeTextFile(path, content)
    return { path }
  }
  return {
    async readFile(path) {
      open()
      return { path, content: await source.container.readTextFile(path) }
    },
    writeFile: write,
    writeTextFile: write,
    async createDirectory(path) {
      writable()
      await source.container.createDirectory(path)
      return { path }
    },
    async deleteFile(path) {
      writable()
      await source.container.remove(path)
      return { path }
    },
    async getOrCreateTerminal(name) {
      writable()
      return terminals().getOrCreateTerminal(name)
    },
    async executeCommand(options) {
      writable()
      return terminals(options.pid).executeCommand(options)
    },
  }
}

// The workspace API a panel gives to artifact blocks, over a project's runtime and its
// terminal manager. Paths are project paths ("/src/a.ts", "src/a.ts", "/workspace/src/a.ts");
// host paths and ".." are refused here before the host's own bounds are reached.

import type { ProjectRuntime } from '../../runtime/projectRuntime'
import { kProjectClosed, type ProjectTerminals } from '../terminals/projectTerminals'
import { kInvalidPath, kReadOnlyPreview } from '../terminals/texts'
import type { ArtifactWorkspace } from './artifactBlock'

export interface WorkspaceApi extends ArtifactWorkspace {
  readFile(path: string): Promise<{ path: string; content: string }>
  writeFile(path: string, content: string): Promise<{ path: string }>
  writeTextFile(path: string, content: string): Promise<{ path: string }>
  createDirectory(path: string): Promise<{ path: string }>
  deleteFile(path: string): Promise<{ path: string }>
}

const kHostPrefixes = ['/Users/', '/Volumes/', '/private/', '/tmp/', '/home/', '/opt/', '/var/', '/etc/', '/Applications/']

/** True for a path of the user's machine rather than of the project. */
export function isAbsoluteHostPath(path: string): boolean {
  return kHostPrefixes.some((prefix) => path.startsWith(prefix)) || /^[A-Za-z]:[\\/]/.test(path)
}

/** The project-relative path with a leading "/" ("/" for the root); fails for ".." and host paths. */
export function projectPath(path: string): string {
  if (isAbsoluteHostPath(path)) throw new Error(kReadOnlyPreview)
  let relative = path.replace(/\\/g, '/')
  if (relative === '/workspace' || relative.startsWith('/workspace/')) relative = relative.slice('/workspace'.length)
  const parts = relative.split('/').filter((part) => part !== '' && part !== '.')
  if (parts.some((part) => part === '..' || part.includes('\0'))) throw new Error(kInvalidPath)
  return `/${parts.join('/')}`
}

export interface WorkspaceApiOptions {
  runtime: () => ProjectRuntime | undefined
  terminals: ProjectTerminals
  readOnly?: boolean
}

export function createWorkspaceApi({ runtime, terminals, readOnly = false }: WorkspaceApiOptions): WorkspaceApi {
  const current = (): ProjectRuntime => {
    const found = runtime()
    if (!found || found.closed) throw new Error(kProjectClosed)
    return found
  }
  const writable = (): ProjectRuntime => {
    if (readOnly) throw new Error(kReadOnlyPreview)
    return current()
  }
  const write = async (path: string, content: string) => {
    const target = projectPath(path)
    const rt = writable()
    const parent = target.slice(0, target.lastIndexOf('/'))
    if (parent) await rt.fs.mkdir(`/workspace${parent}`)
    await rt.fs.writeFile(`/workspace${target}`, content)
    return { path: target }
  }
  return {
    async readFile(path) {
      const target = projectPath(path)
      return { path: target, content: (await current().fs.readFile(`/workspace${target}`, 'utf8')) as string }
    },
    writeFile: write,
    writeTextFile: write,
    async createDirectory(path) {
      const target = projectPath(path)
      await writable().fs.mkdir(`/workspace${target}`)
      return { path: target }
    },
    async deleteFile(path) {
      const target = projectPath(path)
      if (target === '/') throw new Error(kInvalidPath)
      await writable().fs.rm(`/workspace${target}`)
      return { path: target }
    },
    async getOrCreateTerminal(name) {
      if (readOnly) throw new Error(kReadOnlyPreview)
      current()
      return { pid: (await terminals.getOrCreateTerminal(name)).id }
    },
    async executeCommand({ pid, command, showCommand, exceptionExit, signal }) {
      if (readOnly) throw new Error(kReadOnlyPreview)
      current()
      return { code: await terminals.executeCommand(pid, command, { showCommand, exceptionExit, signal }) }
    },
  }
}

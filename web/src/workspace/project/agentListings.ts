// The tree of an agent working directory, listed folder by folder as it is opened: one listing
// of a folder in flight at a time, a listed folder answered from the tree until forced.

import type { DirectoryEntry } from '../../runtime/projectRuntime'
import { compareEntries, isAbsoluteHostPath, isExcluded, kWorkdir, normalizePath, relativePath } from '../paths'
import { kHostMarkers } from './cacheSync'
import type { WorkspaceRuntime } from './runtimeLink'
import type { ProjectState } from './state'
import { depth, type FileNode } from './tree'

/** An agent folder as the listings key it: "" for the top, else "/a/b". */
function agentDir(dir: string): string {
  const normal = normalizePath(dir.replace(/\\/g, '/'))
  return normal === '/' ? '' : normal
}

export class AgentListings {
  readonly loaded = new Set<string>()
  readonly loading = new Map<string, Promise<FileNode[]>>()

  constructor(
    private readonly project: ProjectState,
    private readonly runtime: () => WorkspaceRuntime | null,
  ) {}

  /** Forgets every listing (a new runtime lists again). */
  clear(): void {
    this.loaded.clear()
    this.loading.clear()
  }

  load(dir: string, force = false): Promise<FileNode[]> {
    const runtime = this.runtime()
    const project = this.project
    const tree = project.tree
    if (!runtime || !project.readOnly || project.destroyed) return Promise.resolve([])
    const folder = agentDir(dir)
    if (!force && this.loaded.has(folder)) return Promise.resolve(tree.childrenOf(folder))
    const running = this.loading.get(folder)
    if (!force && running) return running
    const run = (async () => {
      const entries = (await runtime.fs.readdir(kWorkdir + folder, { withFileTypes: true })) as DirectoryEntry[]
      if (this.runtime() !== runtime || project.destroyed) return tree.childrenOf(folder)
      const level = depth(folder)
      const nodes: FileNode[] = []
      for (const entry of entries) {
        const path = `${folder}/${entry.name}`
        if (isExcluded(path, project.excludes) || entry.isSymbolicLink() || kHostMarkers.has(entry.name)) continue
        if (entry.isDirectory()) nodes.push({ name: entry.name, type: 'folder', level, path, open: false, children: [], excluded: false })
        else if (entry.isFile()) nodes.push({ name: entry.name, type: 'file', level, path, open: false, excluded: false })
      }
      nodes.sort(compareEntries)
      tree.mergeListing(folder, nodes)
      this.loaded.add(folder)
      return tree.childrenOf(folder)
    })()
    this.loading.set(folder, run)
    const clear = () => {
      if (this.loading.get(folder) === run) this.loading.delete(folder)
    }
    run.then(clear, clear)
    return run
  }

  /** Lists every folder above `path` that is not listed yet. */
  async ensurePathLoaded(path: string): Promise<void> {
    if (isAbsoluteHostPath(path) || !this.project.readOnly) return
    const rel = relativePath(path)
    const parts = rel.split('/').filter(Boolean)
    const folders = ['']
    for (let i = 0; i < parts.length - 1; i++) folders.push(`${folders[folders.length - 1]}/${parts[i]}`)
    for (const folder of folders) if (!this.loaded.has(folder)) await this.load(folder)
  }
}

// The project's file tree as the panel shows it: built from the cache, changed node by node by
// file operations and watcher events, merged folder by folder from agent listings. Every change
// that the panel must show goes out as the "tree" event.

import type { CacheTreeNode, ProjectFileCache } from '../fileCache'
import { baseName, compareEntries, excludedNames, isExcluded, parentPath, relativePath } from '../paths'
import type { Emitter } from '../../runtime/emitter'
import type { ContainerEvents, FileNode } from './events'

export type { FileNode } from './events'


export function depth(path: string): number {
  return path === '/' || path === '' ? 0 : path.split('/').filter(Boolean).length
}

export class FileTreeModel {
  files: FileNode[] = []

  constructor(
    private readonly excludes: readonly string[],
    private readonly events: Emitter<ContainerEvents>,
  ) {}

  /** Replaces the tree with the cache's folder `root`, keeping open folders open. */
  async rebuild(cache: ProjectFileCache, root: string): Promise<void> {
    const open = new Set<string>()
    const visit = (nodes: FileNode[]) => {
      for (const node of nodes) {
        if (node.open) open.add(node.path)
        if (node.children) visit(node.children)
      }
    }
    visit(this.files)
    // Each node's exclusion follows from its parent's and its own name where the names allow.
    const names = excludedNames(this.excludes)
    const excluded = (node: CacheTreeNode, parentExcluded: boolean) =>
      names ? parentExcluded || names.has(node.name.toLowerCase()) : isExcluded(node.path, this.excludes)
    const convert = (nodes: CacheTreeNode[], level: number, parentExcluded: boolean): FileNode[] => {
      const out: FileNode[] = []
      for (const node of nodes) {
        if (node.name === '.DS_Store') continue
        const nodeExcluded = excluded(node, parentExcluded)
        out.push({
          name: node.name,
          type: node.type,
          level,
          path: node.path,
          open: open.has(node.path),
          excluded: nodeExcluded,
          ...(node.type === 'folder' ? { children: convert(node.children ?? [], level + 1, nodeExcluded) } : {}),
        })
      }
      return out
    }
    this.files = convert(await cache.tree(root), 0, false)
    this.publish()
  }

  publish(): void {
    this.files = [...this.files]
    this.events.emit('tree', this.files)
  }

  /** The node at `path`, or undefined. */
  findNode(path: string): FileNode | undefined {
    const target = relativePath(path)
    let list = this.files
    let found: FileNode | undefined
    for (const part of target.split('/').filter(Boolean)) {
      found = list.find((node) => node.name === part)
      if (!found) return undefined
      list = found.children ?? []
    }
    return found
  }

  /** Adds a node (and missing parent folders); answers whether the tree changed. */
  addNode(path: string, type: 'file' | 'folder'): boolean {
    const rel = relativePath(path)
    if (rel === '/' || baseName(rel) === '.DS_Store') return false
    const parts = rel.split('/').filter(Boolean)
    let list = this.files
    let at = ''
    let changed = false
    for (let i = 0; i < parts.length; i++) {
      at += `/${parts[i]}`
      const last = i === parts.length - 1
      let node = list.find((item) => item.name === parts[i])
      if (!node) {
        const kind = last ? type : 'folder'
        node = { name: parts[i]!, type: kind, level: i, path: at, open: false, excluded: isExcluded(at, this.excludes) }
        if (kind === 'folder') node.children = []
        list.push(node)
        list.sort(compareEntries)
        changed = true
      }
      if (!last) list = node.children ??= []
    }
    return changed
  }

  rebase(nodes: FileNode[], from: string, to: string): FileNode[] {
    return nodes.map((node) => {
      const path = to + node.path.slice(from.length)
      return {
        ...node,
        path,
        level: depth(path) - 1,
        excluded: isExcluded(path, this.excludes),
        ...(node.children ? { children: this.rebase(node.children, from, to) } : {}),
      }
    })
  }

  removeNode(path: string): boolean {
    const rel = relativePath(path)
    const parent = parentPath(rel)
    const list = parent === '/' ? this.files : this.findNode(parent)?.children
    if (!list) return false
    const index = list.findIndex((node) => node.path === rel)
    if (index < 0) return false
    list.splice(index, 1)
    return true
  }

  /** Moves the node at `source` (with its open folders) to `target`, or adds one of `kind` there. */
  move(source: string, target: string, kind: 'file' | 'folder'): void {
    const node = this.findNode(source)
    this.removeNode(source)
    this.addNode(target, node?.type ?? kind)
    const moved = this.findNode(target)
    if (node?.children && moved) {
      moved.open = node.open
      moved.children = this.rebase(node.children, source, target)
    }
    this.publish()
  }

  /** Opens or closes a folder node. */
  setOpen(path: string, open: boolean): void {
    const node = this.findNode(path)
    if (!node || node.type !== 'folder' || node.open === open) return
    node.open = open
    this.publish()
  }

  /** The children of an agent folder ("" is the top). */
  childrenOf(folder: string): FileNode[] {
    return folder === '' ? this.files : (this.findNode(folder)?.children ?? [])
  }

  /** Puts a folder listing in place, keeping the open state and children of folders still there. */
  mergeListing(folder: string, nodes: FileNode[]): void {
    const previous = new Map(this.childrenOf(folder).map((node) => [node.path, node]))
    const merged = nodes.map((node) => {
      const old = previous.get(node.path)
      return old && old.type === 'folder' && node.type === 'folder' ? { ...node, open: old.open, children: old.children } : node
    })
    if (folder === '') this.files = merged
    else {
      const parent = this.findNode(folder)
      if (!parent) return
      parent.children = merged
    }
    this.publish()
  }
}

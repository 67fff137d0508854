// What a project container tells the panel, the tabs and the preview.

import type { RuntimeEvents } from '../../runtime/projectRuntime'

/** A node of the project's file tree as the panel shows it. */
export interface FileNode {
  name: string
  type: 'file' | 'folder'
  level: number
  path: string
  open: boolean
  children?: FileNode[]
  excluded: boolean
}

export type RuntimeState = 'connecting' | 'ready' | 'offline'

/** A file of the project changed on the folder or through the container; a rename names its target in `extra`. */
export type FileChange = [kind: 'add' | 'change' | 'remove' | 'rename', path: string, extra?: { dest: string }]

/**
 * A sync notice: "conflict" (an edit written beside a newer copy, at `path`) or "kept" (edits
 * the folder did not take).
 */
export type SyncNotice = [kind: 'conflict' | 'kept', text: string, path?: string]

export type ContainerEvents = {
  // Of the runtime, passed on.
  port: RuntimeEvents['port']
  'server-ready': RuntimeEvents['server-ready']
  error: RuntimeEvents['error']
  'file-change': FileChange
  // Panel updates: the tree, the runtime state and the sync notices.
  tree: [files: FileNode[]]
  state: [state: RuntimeState]
  notice: SyncNotice
}

export type ContainerEvent = keyof ContainerEvents

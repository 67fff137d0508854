// The actions of one "boltArtifact" block of a chat reply and how they run in the block's
// workspace panel: each action is listed while its tag streams in, becomes "created" when its
// tag closes, and runs once the panel is loaded, one after the other through the block's queue.

import { zipSync, strToU8 } from 'fflate'
import { errorMessage } from '../../components/messages'
import { ArtifactParser, artifactText, type ActionType } from './parser'

export type ActionState = 'loading' | 'created' | 'queue' | 'running' | 'success' | 'error'

export interface ArtifactAction {
  id: string
  type: ActionType
  filepath: string
  content: string
  state: ActionState
  error?: string
}

/** What a block needs of the workspace panel's API. */
export interface ArtifactWorkspace {
  writeFile(path: string, content: string): Promise<unknown>
  getOrCreateTerminal(name: string): Promise<{ pid: string }>
  executeCommand(options: {
    pid: string
    command: string
    showCommand?: boolean
    exceptionExit?: boolean
    signal?: AbortSignal
  }): Promise<{ code: number }>
}

export const kDevelopmentTerminal = 'Development'
export const kActionNotFound = 'action not found'
export const kActionStateError = 'run action state error!'
export const kEmptyFilePath = 'add file path is empty.'
export const kShellCommandError = 'shell command error!'
export const kNothingToExport = '没有可导出的文件'

/** The project of a block: "<chat session id>_<artifact id>", the context's id without a session. */
export function artifactProject(sessionId: string | undefined, contextId: string, artifactId: string): string {
  return `${sessionId || contextId}_${artifactId}`
}

export function artifactTitle(title: string | undefined): string {
  return title ? title : 'Projects'
}

/** The label of an action's row; `streaming` is true while the reply is still coming. */
export function actionLabel(action: Pick<ArtifactAction, 'type' | 'state'>, streaming: boolean): string {
  const shell = action.type === 'shell'
  switch (action.state) {
    case 'loading':
      return streaming ? 'Creating...' : 'Create fail'
    case 'created':
      return shell ? 'Run command' : 'Create'
    case 'queue':
      return shell ? 'Wait Running' : 'Wait Mount'
    case 'running':
      return shell ? 'Running' : 'Write Container'
    case 'success':
      return 'Success'
    case 'error':
      return 'Error'
  }
}

/** The file actions as a zip archive: path (without leading "/") → content. */
export function zipFileActions(actions: readonly ArtifactAction[]): Uint8Array {
  const files: Record<string, Uint8Array> = {}
  for (const action of actions) {
    if (action.type !== 'file' || !action.filepath) continue
    const name = action.filepath.replace(/\\/g, '/').split('/').filter((part) => part !== '' && part !== '.' && part !== '..').join('/')
    if (name) files[name] = strToU8(action.content)
  }
  if (Object.keys(files).length === 0) throw new Error(kNothingToExport)
  return zipSync(files)
}

export class ArtifactBlock {
  readonly actions: ArtifactAction[] = []
  streaming = true
  private readonly parser: ArtifactParser
  private workspace: ArtifactWorkspace | undefined
  private pid: string | undefined
  private queue: Promise<void> = Promise.resolve()
  private generation = 0
  private readonly listeners = new Set<() => void>()

  constructor() {
    this.parser = new ArtifactParser({
      onActionOpen: (action) => {
        this.actions.push({ ...action, state: 'loading' })
        this.changed()
      },
      onActionClose: (parsed) => {
        const action = this.actions.find((a) => a.id === parsed.id)
        if (!action) return
        action.content = parsed.content
        action.filepath = parsed.filepath
        action.state = 'created'
        this.changed()
        if (this.workspace) this.runAction(action.id).catch(() => undefined)
      },
    })
  }

  /** Called with every change of an action's state or the list. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  /** Takes the block's content so far; `complete` once the reply has ended. */
  update(content: string, complete: boolean): void {
    this.parser.parse(artifactText(content, complete))
    if (complete && this.streaming) {
      this.streaming = false
      this.changed()
    }
  }

  get loaded(): boolean {
    return this.workspace !== undefined
  }

  /** The panel is loaded: keeps its API, opens the terminal "Development" and runs every created action. */
  async load(workspace: ArtifactWorkspace): Promise<void> {
    this.workspace = workspace
    const generation = this.generation
    try {
      this.pid = (await workspace.getOrCreateTerminal(kDevelopmentTerminal)).pid
    } catch {
      // A block without its terminal still writes files; its commands fail one by one.
    }
    if (generation !== this.generation) return
    const runs = this.actions.filter((a) => a.state === 'created').map((a) => this.runAction(a.id).catch(() => undefined))
    await Promise.all(runs)
  }

  /** The panel is gone: every action that left "loading" is "created" again and the queue is dropped. */
  destroy(): void {
    this.generation++
    this.workspace = undefined
    this.pid = undefined
    this.queue = Promise.resolve()
    for (const action of this.actions) {
      if (action.state === 'loading') continue
      action.state = 'created'
      delete action.error
    }
    this.changed()
  }

  /** Queues action `id`; answers when it has run. Fails when it is unknown or not "created". */
  runAction(id: string): Promise<void> {
    const action = this.actions.find((a) => a.id === id)
    if (!action) return Promise.reject(new Error(kActionNotFound))
    if (action.state !== 'created') return Promise.reject(new Error(kActionStateError))
    action.state = 'queue'
    this.changed()
    const generation = this.generation
    const run = this.queue.then(async () => {
      const workspace = this.workspace
      if (generation !== this.generation || !workspace) return
      action.state = 'running'
      this.changed()
      try {
        await this.perform(workspace, action)
        if (generation !== this.generation) return
        action.state = 'success'
      } catch (error) {
        if (generation !== this.generation) return
        action.state = 'error'
        action.error = errorMessage(error)
      }
      this.changed()
    })
    this.queue = run
    return run
  }

  private async perform(workspace: ArtifactWorkspace, action: ArtifactAction): Promise<void> {
    if (action.type === 'file') {
      if (!action.filepath) throw new Error(kEmptyFilePath)
      await workspace.writeFile(action.filepath, action.content)
      return
    }
    if (!action.content.trim()) throw new Error(kShellCommandError)
    this.pid ??= (await workspace.getOrCreateTerminal(kDevelopmentTerminal)).pid
    await workspace.executeCommand({ pid: this.pid, command: action.content, showCommand: true, exceptionExit: true })
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener()
  }
}

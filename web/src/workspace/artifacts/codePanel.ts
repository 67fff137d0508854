// How chat messages reach the workspace panel: the request of the panel the chat's side panel
// shows, the panels mounted per project (artifact blocks run in a loaded one), and what a
// file link in a message opens.

import { reactive, shallowReactive, shallowReadonly } from 'vue'
import type { ArtifactWorkspace } from './artifactBlock'
import { agentFilePath, directoryTitle, parseFileLink } from './fileLinks'

export interface PanelRequest {
  pname: string
  title: string
  agentSession?: string
  file?: string
  line?: number
}

const panel = reactive<{ request: PanelRequest | undefined; visible: boolean; conversation: string | undefined; fullscreen: boolean }>({
  request: undefined,
  visible: false,
  conversation: undefined,
  fullscreen: false,
})

/**
 * The side panel of the chat, read-only: the panel it shows, whether it is open, the
 * conversation it was opened beside (undefined: none yet; the chat view keeps it, see
 * `setPanelConversation` and `followConversation`), and whether it fills the chat's area
 * (`fullscreen`). The functions below change it.
 */
export const codePanel = shallowReadonly(panel)

const panels = shallowReactive(new Map<string, ArtifactWorkspace | undefined>())

/**
 * Panels mounted per project name, read-only: undefined value while mounted and not loaded,
 * the workspace API once loaded. A project counts as open while it has an entry.
 * `panelMounted`, `panelLoaded` and `panelUnmounted` change it.
 */
export const mountedPanels: ReadonlyMap<string, ArtifactWorkspace | undefined> = shallowReadonly(panels)

/** The panel of project `pname` is mounted (not loaded yet, unless it already was). */
export function panelMounted(pname: string): void {
  if (!panels.has(pname)) panels.set(pname, undefined)
}

/** The panel of project `pname` has loaded: artifact blocks run in `workspace`. */
export function panelLoaded(pname: string, workspace: ArtifactWorkspace): void {
  panels.set(pname, workspace)
}

export function panelUnmounted(pname: string): void {
  panels.delete(pname)
}

export function openCodePanel(request: PanelRequest): void {
  if (panel.request?.pname !== request.pname) panel.fullscreen = false
  panel.request = { ...request }
  panel.visible = true
}

export function closeCodePanel(): void {
  panel.visible = false
  panel.fullscreen = false
}

/** The panel fills the chat's area, or goes back beside the chat; nothing while it is closed. */
export function setCodePanelFullscreen(on: boolean): void {
  panel.fullscreen = on && panel.visible
}

/** The panel now belongs beside conversation `id` (undefined: a chat without a record yet). */
export function setPanelConversation(id: string | undefined): void {
  panel.conversation = id
}

/**
 * The chat now shows conversation `id` (undefined: a new chat without a record). The panel
 * belongs to the conversation it was opened beside: another one closes it. A panel opened
 * before its conversation had a record takes the record's id.
 */
export function followConversation(id: string | undefined): void {
  if (!panel.visible) return
  if (panel.conversation === undefined) panel.conversation = id
  else if (panel.conversation !== id) closeCodePanel()
}

export interface LinkContext {
  mobile: boolean
  /** The chat's session id when the chat is an agent chat. */
  agentSession?: string
  /** Agent chats: where the agent runs. */
  agentMode?: 'local' | 'cloud'
  /** Agent chats in local mode: the chosen working directory. */
  directory?: string
  /** Other chats: the project the chat works on. */
  project?: string
}

export type LinkDecision =
  | { kind: 'open'; request: PanelRequest }
  /** An agent chat in local mode without a working directory: choose one, then open. */
  | { kind: 'choose-directory'; file: string; line?: number }
  | { kind: 'unreadable' }
  | { kind: 'ignore' }

/** What a click on the file link `href` does in a chat of `context`. */
export function fileLinkDecision(href: string, context: LinkContext): LinkDecision {
  const link = parseFileLink(href)
  if (!link) return { kind: 'unreadable' }
  if (context.mobile) return { kind: 'ignore' }
  if (context.agentSession) {
    if (context.agentMode !== 'local') return { kind: 'ignore' }
    if (!context.directory) return { kind: 'choose-directory', file: link.path, line: link.line }
    return { kind: 'open', request: agentPanel(context.agentSession, context.directory, link.path, link.line) }
  }
  if (!context.project) return { kind: 'ignore' }
  return { kind: 'open', request: { pname: context.project, title: context.project, file: link.path, line: link.line } }
}

/** The panel of an agent chat's working directory, at `file` when given. */
export function agentPanel(session: string, directory: string, file?: string, line?: number): PanelRequest {
  const request: PanelRequest = { pname: `agent:${session}`, title: directoryTitle(directory), agentSession: session }
  if (file !== undefined) request.file = agentFilePath(file, directory)
  if (line !== undefined) request.line = line
  return request
}

const notice = reactive({ visible: false })

/** The notice of a file link that cannot be read ("无法打开文件链接"), read-only. */
export const linkNotice = shallowReadonly(notice)

export function showLinkNotice(): void {
  notice.visible = true
}

export function dismissLinkNotice(): void {
  notice.visible = false
}

/**
 * Handles a click on the file link `href` in a chat: an agent chat in local mode first waits for
 * the connection and its working directory (`ensureDirectory` answers it, empty when none was
 * chosen), then the panel is asked for.
 */
export async function openChatFileLink(href: string, context: LinkContext, ensureDirectory: () => Promise<string>): Promise<void> {
  let decision = fileLinkDecision(href, context)
  if (decision.kind === 'unreadable') {
    showLinkNotice()
    return
  }
  if (decision.kind === 'ignore') return
  if (context.agentSession) {
    const directory = await ensureDirectory()
    if (!directory) return
    decision = fileLinkDecision(href, { ...context, directory })
  }
  if (decision.kind === 'open') openCodePanel(decision.request)
}

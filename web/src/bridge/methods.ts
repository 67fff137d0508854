// The bridge's methods as the page sees them: the names of the host's method table (kMethods in
// src/bridge/methods.cpp, sorted by name as there), what each method reads and what it answers.
// Every call of the bridge names its method from `Method` and is typed by `MethodTypes`; a test
// compares the names with the host's table.
//
// Answers come from another process: where a caller reads members, the table says `unknown`
// (or optional members of unknown type) and the caller checks what it reads.

import type { RuntimeRequest } from './runtimeActions'

/** The method names, by the page's name for each. */
export const Method = {
  agentWorkspaceBrowse: 'agent_workspace_browse',
  agentWorkspaceCreate: 'agent_workspace_create',
  agentWorkspaceInfo: 'agent_workspace_info',
  agentWorkspaceSelect: 'agent_workspace_select',
  apiInfo: 'api_info',
  browser: 'browser',
  chromeOpenDebugging: 'chrome_open_debugging',
  directoryAccessCancel: 'directory_access_cancel',
  localEnvironmentOpen: 'local_environment_open',
  mcpCallTool: 'mcp_call_tool',
  mcpCancel: 'mcp_cancel',
  mcpDiscoverTools: 'mcp_discover_tools',
  ping: 'ping',
  projectDirectoryChange: 'project_directory_change',
  projectDirectoryInfo: 'project_directory_info',
  runtime: 'runtime',
  skillPrepare: 'skill_prepare',
  skillRemove: 'skill_remove',
} as const

export type MethodName = (typeof Method)[keyof typeof Method]

/** Methods that read no parameters: the page sends {}. */
export type NoParameters = Record<string, never>

/** A folder as "agent_workspace_browse" lists it. */
export interface FolderListing {
  directory: string
  parent: string | null
  entries: Array<{ name: string; path: string }>
  shortcuts: Array<{ kind: string; path: string }>
  home: string
  roots: string[]
}

/** One browser-control step of a conversation's session. */
export type BrowserRequest =
  | { action: 'tools'; data: { session: string; workspace: string } }
  | { action: 'call'; data: { session: string; name: string; arguments: unknown } }
  | { action: 'stop'; data: { session: string } }

/** The fields every step of one skill's preparation carries. */
export interface SkillTransfer {
  zip_fid?: string
  skill_id?: string
  directory_name: string
  /** The preparation's id (a UUID), shared by its steps. */
  transfer: string
}

/** One step of a skill's preparation: ask whether it is ready, send a piece, or give up. */
export type SkillPrepareRequest = SkillTransfer &
  (
    | { action: 'probe'; instructions: boolean }
    | { action: 'chunk'; offset: number; data: string; final: boolean }
    | { action: 'cancel' }
  )

/** The host's answer to a probe or to the final chunk of "skill_prepare". */
export interface PreparedSkill {
  ready: boolean
  /** Absolute path of SKILL.md. */
  entry?: string
  /** Absolute folder of SKILL.md. */
  directory?: string
  instructions?: string
  /** The path of SKILL.md inside the package. */
  archive_entry?: string
}

/** A tool call: `name` and its arguments. */
export interface ToolCallRequest {
  name: string
  arguments: unknown
}

/** What each method reads and answers. */
export interface MethodTypes {
  agent_workspace_browse: { request: { path?: string; showHidden: boolean }; answer: FolderListing }
  agent_workspace_create: { request: { path: string; name: string }; answer: { directory: string } }
  agent_workspace_info: { request: { session: string }; answer: { directory?: unknown } | null }
  agent_workspace_select: { request: { session: string; directory: string }; answer: { directory?: unknown } | null }
  api_info: { request: NoParameters; answer: unknown }
  browser: { request: BrowserRequest; answer: unknown }
  chrome_open_debugging: { request: NoParameters; answer: { page?: unknown } | null }
  /** Sent by the client itself when a call of "agent_workspace_create" ends unanswered. */
  directory_access_cancel: { request: { requestId: string }; answer: unknown }
  local_environment_open: { request: NoParameters; answer: unknown }
  /** `config` for a local server, `remote` for a remote one. */
  mcp_call_tool: { request: { callId: string; call: ToolCallRequest } & ({ config: unknown } | { remote: unknown }); answer: unknown }
  mcp_cancel: { request: { callId: string }; answer: unknown }
  mcp_discover_tools: { request: { config: unknown }; answer: unknown }
  ping: { request: NoParameters; answer: unknown }
  /** null: the host's folder dialog was cancelled. */
  project_directory_change: { request: NoParameters; answer: unknown }
  project_directory_info: { request: NoParameters; answer: unknown }
  /** A runtime action (runtimeActions.ts) with its data (the session's id among it); the answer is the action's. */
  runtime: { request: RuntimeRequest; answer: unknown }
  skill_prepare: { request: SkillPrepareRequest; answer: PreparedSkill }
  skill_remove: { request: { skill_id: string }; answer: unknown }
}

export type MethodRequest<M extends MethodName> = MethodTypes[M]['request']
export type MethodAnswer<M extends MethodName> = MethodTypes[M]['answer']

export interface CallOptions {
  /**
   * The result is a list of byte values (a file's bytes): a reply that is exactly such a list
   * is handed over as a Uint8Array, read straight from the frame's text instead of through a
   * list of numbers. Any other reply comes as it always does.
   */
  byteList?: boolean
}

/**
 * The one way the page calls the bridge: a method of the table with its request. Resolves with
 * the method's answer; rejects with the bridge's error text, the time-out text after
 * `timeoutMs`, or an AbortError when `signal` fires.
 */
export interface BridgeCaller {
  call<M extends MethodName>(
    method: M,
    request: MethodRequest<M>,
    timeoutMs?: number,
    signal?: AbortSignal,
    options?: CallOptions,
  ): Promise<MethodAnswer<M>>
}

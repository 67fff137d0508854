// Typed calls of the host's IPC commands (commandTable.ts): the page's modules call these rather
// than `invoke` with a command's name. Each rejects with the host's text, as `invoke` does.
import { Command, type CommandName, type CommandParameters } from './commandTable'
import type { EnvironmentActionName, EnvironmentAnswer, EnvironmentRequest, EnvironmentRequestOf } from './environmentActions'
import { desktopCall, invoke, type IpcChannel } from './ipc'

export { Command, type CommandName, type CommandParameters } from './commandTable'

/** Calls command `name` with the parameters it reads. */
export function hostCommand<T = unknown, N extends CommandName = CommandName>(name: N, parameters: CommandParameters[N]): Promise<T> {
  return invoke<T>(name, parameters as Record<string, unknown> | ArrayBuffer | Uint8Array)
}

export const hostCommands = {
  /** The bridge's address and state; `retry` starts the bridge again first. */
  bridgeInfo: <T = unknown>(parameters: CommandParameters['bridge_info'] = {}) => hostCommand<T>(Command.bridgeInfo, parameters),
  /** A JPEG of a display (`source`) scaled to `width`. */
  captureFrame: (parameters: CommandParameters['capture_frame']) => hostCommand<unknown>(Command.captureFrame, parameters),
  /** A named desktop operation of the main window (desktopCalls.ts). */
  desktopCall,
  /** The user's answer to a directory-access request. */
  directoryAccessRespond: (parameters: CommandParameters['directory_access_respond']) =>
    hostCommand<unknown>(Command.directoryAccessRespond, parameters),
  /** Downloads an installer; progress records arrive on `onProgress`. */
  downloadUpdate: <P>(url: string, filename: string, onProgress: IpcChannel<P>) =>
    hostCommand<unknown>(Command.downloadUpdate, { url, filename, onProgress }),
  /** A local-environment action (environmentActions.ts: detect, install, locale, …) with what it reads. */
  localEnvironment: <A extends EnvironmentActionName>(parameters: EnvironmentRequestOf<A>) =>
    hostCommand<EnvironmentAnswer<A>>(Command.localEnvironment, parameters as EnvironmentRequest),
  /** The tools of a local MCP configuration. */
  mcpDiscoverTools: <T = unknown>(parameters: CommandParameters['mcp_discover_tools']) => hostCommand<T>(Command.mcpDiscoverTools, parameters),
  projectDirectoryChange: () => hostCommand<unknown>(Command.projectDirectoryChange, {}),
  projectDirectoryInfo: () => hostCommand<unknown>(Command.projectDirectoryInfo, {}),
  projectDirectoryOpen: () => hostCommand<unknown>(Command.projectDirectoryOpen, {}),
  /** The path the user chose for a backup, null when cancelled. */
  storageBackupPath: () => hostCommand<string | null>(Command.storageBackupPath, {}),
  /** The folder the user chose for the chat database, null when cancelled. */
  storagePickDirectory: () => hostCommand<string | null>(Command.storagePickDirectory, {}),
  storageBatch: <T = unknown>(parameters: CommandParameters['storage_batch']) => hostCommand<T>(Command.storageBatch, parameters),
  storageBatchRaw: <T = unknown>(body: CommandParameters['storage_batch_raw']) => hostCommand<T>(Command.storageBatchRaw, body),
  storageCancelExit: (parameters: CommandParameters['storage_cancel_exit']) => hostCommand<unknown>(Command.storageCancelExit, parameters),
  storageFinishExit: (parameters: CommandParameters['storage_finish_exit']) => hostCommand<unknown>(Command.storageFinishExit, parameters),
} as const

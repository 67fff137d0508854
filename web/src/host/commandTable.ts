// The host's IPC command table as the page sees it: the names of the application's command
// table on the host (kCommands, sorted by name as there) and the parameters each command reads.
// The typed calls are in commands.ts; a test compares these names with the host's table.

import type { NativeCallName } from './desktopCalls'
import type { EnvironmentRequest } from './environmentActions'

/** The command names, by the page's name for each. */
export const Command = {
  bridgeInfo: 'bridge_info',
  captureFrame: 'capture_frame',
  desktopCall: 'desktop_call',
  directoryAccessRespond: 'directory_access_respond',
  downloadUpdate: 'download_update',
  localEnvironment: 'local_environment',
  mcpDiscoverTools: 'mcp_discover_tools',
  projectDirectoryChange: 'project_directory_change',
  projectDirectoryInfo: 'project_directory_info',
  projectDirectoryOpen: 'project_directory_open',
  storageBackupPath: 'storage_backup_path',
  storageBatch: 'storage_batch',
  storageBatchRaw: 'storage_batch_raw',
  storageCancelExit: 'storage_cancel_exit',
  storageFinishExit: 'storage_finish_exit',
  storagePickDirectory: 'storage_pick_directory',
} as const

export type CommandName = (typeof Command)[keyof typeof Command]

/** Commands that read no parameters. */
type NoParameters = Record<string, never>

/** What each command reads; a raw-body command takes bytes. */
export interface CommandParameters {
  bridge_info: { retry?: boolean }
  capture_frame: { source: string; width: number }
  /** A desktop operation (desktopCalls.ts) and what it reads. */
  desktop_call: { name: NativeCallName; data: Record<string, unknown> }
  directory_access_respond: { id: string; allowed: boolean }
  /** onProgress: an IpcChannel of the download's progress records. */
  download_update: { url: string; filename: string; onProgress: unknown }
  /** An action (environmentActions.ts) and what it reads: kind, path, source, packages, locale. */
  local_environment: EnvironmentRequest
  mcp_discover_tools: { config: unknown }
  project_directory_change: NoParameters
  project_directory_info: NoParameters
  project_directory_open: NoParameters
  storage_backup_path: NoParameters
  storage_batch: { operations: unknown[] }
  storage_batch_raw: ArrayBuffer | Uint8Array
  storage_cancel_exit: { message?: string; generation?: number }
  storage_finish_exit: { generation?: number }
  storage_pick_directory: NoParameters
}

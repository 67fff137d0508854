// What the first-use dialog of the projects root asks of the bridge and reads from its answer.

import { getBridgeClient } from '../bridge/client'
import { Method, type BridgeCaller } from '../bridge/methods'

/** What the dialog needs of the bridge client. */
export type DirectoryCaller = BridgeCaller

export const kDirectoryChangeTimeoutMs = 600_000

/**
 * Asks the host to choose the projects root (its folder dialog); true when a root was chosen,
 * false when the dialog was cancelled. Rejects with the bridge's text.
 */
export async function changeProjectDirectory(bridge: DirectoryCaller = getBridgeClient()): Promise<boolean> {
  return choseDirectory(await bridge.call(Method.projectDirectoryChange, {}, kDirectoryChangeTimeoutMs))
}

/** Whether a `project_directory_change` answer names a root (null: the host's dialog was cancelled). */
export function choseDirectory(result: unknown): boolean {
  if (result === null || result === undefined || result === '') return false
  if (typeof result === 'object') {
    const directory = (result as { directory?: unknown }).directory
    return typeof directory === 'string' ? directory !== '' : Object.keys(result).length > 0
  }
  return true
}

// What the first-use dialog of the projects root asks of the bridge and reads from its answer.

/** What the dialog needs of the bridge client. */
export interface DirectoryCaller {
  call<T = unknown>(method: string, params?: unknown, timeoutMs?: number): Promise<T>
}

export const kDirectoryChangeTimeoutMs = 600_000

/** Whether a `project_directory_change` answer names a root (null: the host's dialog was cancelled). */
export function choseDirectory(result: unknown): boolean {
  if (result === null || result === undefined || result === '') return false
  if (typeof result === 'object') {
    const directory = (result as { directory?: unknown }).directory
    return typeof directory === 'string' ? directory !== '' : Object.keys(result).length > 0
  }
  return true
}

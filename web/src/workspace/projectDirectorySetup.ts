// Showing the first-use dialog that asks for the projects root.

import { createApp } from 'vue'
import ProjectDirectorySetup from './ProjectDirectorySetup.vue'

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

/**
 * Mounts ProjectDirectorySetup at the end of `document` and resolves true once a root was
 * chosen, false when the user declined or `dismiss` aborted (the screens that asked are gone);
 * the dialog is removed either way.
 */
export function showProjectDirectorySetup(document: Document, bridge: DirectoryCaller, dismiss?: AbortSignal): Promise<boolean> {
  if (dismiss?.aborted) return Promise.resolve(false)
  return new Promise<boolean>((resolve) => {
    const container = document.createElement('div')
    container.className = 'qvx-project-directory-setup-root'
    ;(document.body ?? document.documentElement).append(container)
    let settled = false
    const finish = (chosen: boolean) => {
      if (settled) return
      settled = true
      app.unmount()
      container.remove()
      resolve(chosen)
    }
    const app = createApp(ProjectDirectorySetup, { bridge, onReady: () => finish(true), onCancel: () => finish(false) })
    app.mount(container)
    dismiss?.addEventListener('abort', () => finish(false), { once: true })
  })
}

// Showing the first-use dialog that asks for the projects root.

import { createApp } from 'vue'
import ProjectDirectorySetup from './ProjectDirectorySetup.vue'
import type { DirectoryCaller } from './directoryChoice'

export { choseDirectory, kDirectoryChangeTimeoutMs, type DirectoryCaller } from './directoryChoice'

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

// What a CodeBody panel offers the components inside it (terminals, preview, artifact blocks).

import type { InjectionKey, Ref } from 'vue'
import type { WorkspaceTerminals } from './api'
import type { ProjectContainer } from './container'

export interface CodeBodyContext {
  projectName: string
  container: ProjectContainer
  /** The terminal manager registers itself here, so the workspace API can reach it. */
  setTerminals(terminals: WorkspaceTerminals | null): void
  /**
   * Callbacks the panel runs before it reconnects (terminals are dropped without stopping their
   * processes) and as it unmounts, before the components inside it do (agent directories stop
   * their processes then). An unmount callback must let go of what the panel's project holds
   * in page-wide tables at once; the container is destroyed on the next animation frame.
   */
  onReconnect(callback: () => void): () => void
  onUnmount(callback: (killProcesses: boolean) => void): () => void
  /** The panel's current view. */
  view: Ref<'code' | 'preview'>
}

export const codeBodyKey: InjectionKey<CodeBodyContext> = Symbol('codebody')

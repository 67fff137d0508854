// The projects-root gate: before an ordinary project boots, the host must have a projects
// root. One gate per top window ("__QVX_PROJECT_DIRECTORY__") is shared by every frame, so
// only one setup dialog runs at a time.

import { translate } from '../i18n'
import { showProjectDirectorySetup, type DirectoryCaller } from '../workspace/projectDirectorySetup'
import { kNoProjectDirectory } from './texts'

export type ProjectDirectoryGate = (host: Window, bridge: DirectoryCaller) => Promise<void>

/** Shows the setup dialog in `document`; resolves true when a root was chosen. */
export type SetupPresenter = (document: Document, bridge: DirectoryCaller) => Promise<boolean>

interface GateHost {
  __QVX_PROJECT_DIRECTORY__?: Promise<void>
}

function hasDirectory(info: unknown): boolean {
  if (typeof info !== 'object' || info === null) return false
  const directory = (info as { directory?: unknown }).directory
  return typeof directory === 'string' && directory !== ''
}

/**
 * Resolves once the host reports a projects root, after the setup dialog in the top document
 * when there was none; fails with kNoProjectDirectory when the user declines, or with the
 * bridge's error. The element that had the focus gets it back.
 */
export function ensureProjectDirectory(
  host: Window,
  bridge: DirectoryCaller,
  present: SetupPresenter = showProjectDirectorySetup,
): Promise<void> {
  const holder = host as Window & GateHost
  const running = holder.__QVX_PROJECT_DIRECTORY__
  if (running) return running
  const gate = (async () => {
    if (hasDirectory(await bridge.call('project_directory_info', {}))) return
    const document = host.document
    const focused = document.activeElement as HTMLElement | null
    let chosen: boolean
    try {
      chosen = await present(document, bridge)
    } finally {
      if (focused && focused.isConnected && typeof focused.focus === 'function') focused.focus()
    }
    if (!chosen) throw new Error(translate(kNoProjectDirectory))
  })()
  holder.__QVX_PROJECT_DIRECTORY__ = gate
  const clear = () => {
    if (holder.__QVX_PROJECT_DIRECTORY__ === gate) delete holder.__QVX_PROJECT_DIRECTORY__
  }
  gate.then(clear, clear)
  return gate
}

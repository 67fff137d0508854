// The projects-root gate: before an ordinary project boots, the host must have a projects
// root. One gate per top window ("__QVX_PROJECT_DIRECTORY__") is shared by every frame, so
// only one setup dialog runs at a time.

import { translate } from '../i18n'
import { showProjectDirectorySetup, type DirectoryCaller } from './projectDirectorySetup'
import { kNoProjectDirectory, kProjectClosed } from './texts'
import { Method } from '../bridge/methods'

export type ProjectDirectoryGate = (host: Window, bridge: DirectoryCaller, signal?: AbortSignal) => Promise<void>

/** Shows the setup dialog in `document`; resolves true when a root was chosen, false when declined or dismissed. */
export type SetupPresenter = (document: Document, bridge: DirectoryCaller, dismiss?: AbortSignal) => Promise<boolean>

/**
 * The shared gate. Its waiters are counted on the promise itself (frames of the page may run
 * modules of their own): once every waiter that can leave has left, the dialog is dismissed.
 */
interface SharedGate extends Promise<void> {
  waiters?: number
  dismiss?: AbortController
}

interface GateHost {
  __QVX_PROJECT_DIRECTORY__?: SharedGate
}

function hasDirectory(info: unknown): boolean {
  if (typeof info !== 'object' || info === null) return false
  const directory = (info as { directory?: unknown }).directory
  return typeof directory === 'string' && directory !== ''
}

/**
 * Resolves once the host reports a projects root, after the setup dialog in the top document
 * when there was none; fails with kNoProjectDirectory when the user declines, or with the
 * bridge's error. The element that had the focus gets it back. The dialog belongs to the
 * screens that wait for it: a caller whose `signal` aborts leaves with kProjectClosed, and when
 * no waiter is left the dialog goes away (and the gate fails as declined).
 */
export function ensureProjectDirectory(
  host: Window,
  bridge: DirectoryCaller,
  signal?: AbortSignal,
  present: SetupPresenter = showProjectDirectorySetup,
): Promise<void> {
  if (signal?.aborted) return Promise.reject(new Error(translate(kProjectClosed)))
  const holder = host as Window & GateHost
  const gate = holder.__QVX_PROJECT_DIRECTORY__ ?? openGate(holder, bridge, present)
  return join(gate, signal)
}

function openGate(holder: Window & GateHost, bridge: DirectoryCaller, present: SetupPresenter): SharedGate {
  const dismiss = new AbortController()
  const gate: SharedGate = (async () => {
    if (hasDirectory(await bridge.call(Method.projectDirectoryInfo, {}))) return
    if (dismiss.signal.aborted) throw new Error(translate(kNoProjectDirectory))
    const document = holder.document
    const focused = document.activeElement as HTMLElement | null
    let chosen: boolean
    try {
      chosen = await present(document, bridge, dismiss.signal)
    } finally {
      if (focused && focused.isConnected && typeof focused.focus === 'function') focused.focus()
    }
    if (!chosen) throw new Error(translate(kNoProjectDirectory))
  })()
  gate.waiters = 0
  gate.dismiss = dismiss
  holder.__QVX_PROJECT_DIRECTORY__ = gate
  const clear = () => {
    if (holder.__QVX_PROJECT_DIRECTORY__ === gate) delete holder.__QVX_PROJECT_DIRECTORY__
  }
  gate.then(clear, clear)
  return gate
}

function join(gate: SharedGate, signal: AbortSignal | undefined): Promise<void> {
  gate.waiters = (gate.waiters ?? 0) + 1
  // A waiter without a signal stays to the end, so the dialog stays for it.
  if (!signal) return gate
  return new Promise<void>((resolve, reject) => {
    const onAbort = () => {
      gate.waiters = (gate.waiters ?? 1) - 1
      if (gate.waiters <= 0) gate.dismiss?.abort()
      reject(new Error(translate(kProjectClosed)))
    }
    signal.addEventListener('abort', onAbort, { once: true })
    gate.then(
      () => {
        signal.removeEventListener('abort', onAbort)
        resolve()
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort)
        reject(error)
      },
    )
  })
}

// The registry of runtime sessions on the top window ("__QVX_NODE_RUNTIMES__"), through which
// one document at a time uses a runtime key. The page's frames share the top window's registry;
// their scripts run in realms of their own, so a registry is recognised by its tag, not by
// `instanceof`.

import { translate } from '../i18n'
import { kOpenElsewhere } from './texts'

/** What the registry needs of a runtime. */
export interface RegisteredRuntime {
  readonly session: string
  readonly closed: boolean
  /** Ends the runtime; answers when its session is closed. */
  teardown(): Promise<void>
}

export interface RegistryEntry<R extends RegisteredRuntime = RegisteredRuntime> {
  session: string
  runtime: R
  owner: Window
  document: Document
  ready: Promise<R>
}

export type RuntimeRegistry<R extends RegisteredRuntime = RegisteredRuntime> = Map<string, RegistryEntry<R>>

interface RuntimeHost {
  __QVX_NODE_RUNTIMES__?: RuntimeRegistry
}

/** Whether `value` is a Map of any window: frames of the page share the top window's registry. */
export function isMap(value: unknown): value is Map<unknown, unknown> {
  return Object.prototype.toString.call(value) === '[object Map]'
}

/** The runtime registry of `host`, created on first use. */
export function registryOf<R extends RegisteredRuntime>(host: Window): RuntimeRegistry<R> {
  const holder = host as Window & RuntimeHost
  let registry = holder.__QVX_NODE_RUNTIMES__
  if (!isMap(registry)) {
    registry = new Map()
    holder.__QVX_NODE_RUNTIMES__ = registry
  }
  return registry as RuntimeRegistry<R>
}

/**
 * True while the window that booted the entry is open, still shows the document it booted
 * from, and is the registry's own window (`host`) or a frame whose element is still in its
 * document.
 */
export function isOwnerAlive(entry: Pick<RegistryEntry, 'owner' | 'document'>, host: Window): boolean {
  try {
    const owner = entry.owner
    if (owner.closed) return false
    if (owner.document !== entry.document) return false
    if (owner === host) return true
    return owner.frameElement?.isConnected === true
  } catch {
    return false
  }
}

/**
 * The runtime of `key` for window `self`: the entry's when `self`'s document already holds it
 * (live); fails with kOpenElsewhere while another live document does. Otherwise closes the
 * stale sessions registered under it (`closeSession`; a failure is reported) until none is
 * left, and answers `start()`, which runs in the same turn as the last look at the registry
 * (at once when the key is free), so that it registers before another claim looks.
 */
export async function claimKey<R extends RegisteredRuntime>(
  registry: RuntimeRegistry<R>,
  key: string,
  self: Window,
  host: Window,
  closeSession: (session: string) => Promise<void>,
  start: () => Promise<R>,
): Promise<R> {
  for (;;) {
    const entry = registry.get(key)
    if (!entry) break
    if (isOwnerAlive(entry, host) && !entry.runtime.closed) {
      if (entry.document === self.document) return entry.ready
      throw new Error(translate(kOpenElsewhere))
    }
    try {
      await closeSession(entry.session)
    } catch (error) {
      console.error('closing a stale runtime session failed', error)
    }
    if (registry.get(key) === entry) registry.delete(key)
    if (!registry.has(key)) break
  }
  return start()
}

/**
 * Registers `runtime` under `key` for `owner` while `open()` runs, and answers the entry's
 * `ready`: the runtime once opened, or the opening's failure (the entry then leaves the
 * registry). An abort of `signal` before the opening ends tears the runtime down (at once when
 * it is already aborted).
 */
export function registerOpening<R extends RegisteredRuntime>(
  registry: RuntimeRegistry<R>,
  key: string,
  runtime: R,
  owner: Window,
  open: () => Promise<void>,
  signal?: AbortSignal,
): Promise<R> {
  const stop = () => void runtime.teardown()
  if (signal?.aborted) stop()
  else signal?.addEventListener('abort', stop, { once: true })
  const entry: RegistryEntry<R> = {
    session: runtime.session,
    runtime,
    owner,
    document: owner.document,
    ready: Promise.resolve(runtime),
  }
  registry.set(key, entry)
  entry.ready = open().then(
    () => runtime,
    (error: unknown) => {
      if (registry.get(key) === entry) registry.delete(key)
      throw error
    },
  )
  const opened = () => signal?.removeEventListener('abort', stop)
  entry.ready.then(opened, opened)
  return entry.ready
}

/** Removes `runtime`'s entry under `key` from `host`'s registry; another runtime's entry stays. */
export function leaveRegistry(host: Window, key: string, runtime: RegisteredRuntime): void {
  if (!key) return
  const registry = registryOf(host)
  if (registry.get(key)?.runtime === runtime) registry.delete(key)
}

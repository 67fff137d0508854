// How one runtime session reaches the host: its runtime actions (bridge/runtimeActions.ts) go out
// as requests of the bridge method "runtime" carrying the session's id, each with the time-out
// its kind of work needs; what the session needs of the bridge client; the clock it waits by.

import { Method, type BridgeCaller } from '../bridge/methods'
import type { OwnerWindow } from '../bridge/client'
import {
  RuntimeAction,
  RuntimeActionTraits,
  type NoData,
  type RuntimeActionAnswer,
  type RuntimeActionName,
  type RuntimeActionRequest,
  type RuntimeRequest,
} from '../bridge/runtimeActions'
import type { ReaderConnection } from './sessionReaders'

export const kBootTimeoutMs = 600_000
export const kWriteTimeoutMs = 240_000
export const kActionTimeoutMs = 30_000

/** The arguments of a runtime call after the action: its data (optional when it reads nothing), an abort signal. */
export type RuntimeCallArguments<A extends RuntimeActionName> = RuntimeActionRequest<A> extends NoData
  ? [data?: NoData, signal?: AbortSignal]
  : [data: RuntimeActionRequest<A>, signal?: AbortSignal]

/** Sends one runtime action of a session and answers what the host answered (`ProjectRuntime.call`). */
export type RuntimeCaller = <A extends RuntimeActionName>(action: A, ...args: RuntimeCallArguments<A>) => Promise<RuntimeActionAnswer<A>>

/** The time-out of one runtime action: the boot's, a write's (its trait `writes`) or the others'. */
export function actionTimeout(action: RuntimeActionName): number {
  if (action === RuntimeAction.boot) return kBootTimeoutMs
  return RuntimeActionTraits[action].writes ? kWriteTimeoutMs : kActionTimeoutMs
}

/** What the runtime needs of the bridge client (Part of `BridgeClient`). */
export interface RuntimeBridge extends BridgeCaller {
  ensureConnected(): Promise<void>
  subscribe(
    id: string,
    listener: (event: unknown) => void,
    onDisconnect: (error: Error) => void,
    owner?: OwnerWindow,
  ): () => void
  closeSession(id: string): Promise<void>
  /** A client of the same bridge with a connection of its own, for readers of a session. */
  sibling?(): ReaderConnection
}

export interface RuntimeClock {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
  now(): number
}

export const systemClock: RuntimeClock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
}

/**
 * Sends `action` of session `session` over `bridge` with its time-out; the answer of an action
 * that answers bytes (a byte list) may arrive as bytes. Rejects as the bridge call does.
 */
export function sendAction<A extends RuntimeActionName>(
  bridge: BridgeCaller,
  session: string,
  action: A,
  data: RuntimeActionRequest<A> | undefined,
  signal?: AbortSignal,
): Promise<RuntimeActionAnswer<A>> {
  const options = RuntimeActionTraits[action].answersBytes ? { byteList: true } : undefined
  const request = { action, data: { ...data, session } } as RuntimeRequest
  return bridge.call(Method.runtime, request, actionTimeout(action), signal, options) as Promise<RuntimeActionAnswer<A>>
}

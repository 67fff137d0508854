// The start of a runtime session after "boot" answered: while the host still initialises the
// session's root, its status is asked again every kPollIntervalMs, for at most kPollLimitMs.

import { translate } from '../i18n'
import type { BootAnswer } from '../bridge/runtimeActions'
import type { RuntimeClock } from './runtimeCall'
import { kStillInitializing } from './texts'

export const kPollIntervalMs = 100
export const kPollLimitMs = 120_000

export type RuntimeEnvironment = Record<string, unknown>

/** What the session learnt once it started. */
export interface StartedSession {
  initialized: boolean
  environment: RuntimeEnvironment | undefined
  externalFileChanges: boolean
  /** The ports already open, as "boot" lists them (read by `RuntimePorts.openListed`). */
  ports: unknown
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/**
 * Waits until the session that "boot" answered `boot` for has initialised: `status()` asks
 * "initialization_status", whose members update the answer. Ends early when `closed()` turns
 * true; fails with kStillInitializing after kPollLimitMs, and as `status()` fails.
 */
export async function awaitInitialization(
  boot: BootAnswer | null,
  status: () => Promise<unknown>,
  clock: RuntimeClock,
  closed: () => boolean,
): Promise<StartedSession> {
  let answer: Record<string, unknown> = isObject(boot) ? boot : {}
  const answered = clock.now()
  while (answer.initializing === true && !closed()) {
    if (clock.now() - answered > kPollLimitMs) throw new Error(translate(kStillInitializing))
    await new Promise<void>((resolve) => clock.setTimeout(resolve, kPollIntervalMs))
    if (closed()) break
    const update = await status()
    if (isObject(update)) answer = { ...answer, ...update }
  }
  return {
    initialized: answer.initialized === true,
    environment: isObject(answer.environment) ? answer.environment : undefined,
    externalFileChanges: answer.externalFileChanges === true,
    ports: answer.ports,
  }
}

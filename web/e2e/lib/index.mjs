// The end-to-end harness: the real executable under Xvfb with a temporary, seeded HOME, and
// Chromium driving harness pages against its bridge.
export * from './host.mjs'
export * from './browser.mjs'
export * from './run.mjs'

import { join } from 'node:path'
import { buildHarness, launchChromium, missingChromium, servePage } from './browser.mjs'
import { Host, kBridgePort, makeHome, missingExecutable, waitForFreeBridgePort } from './host.mjs'

/**
 * The common start of a run against the executable: skips when the executable, Xvfb, D-Bus or
 * Chromium is missing or the bridge port stays taken; starts Xvfb; answers the temporary HOME
 * and a Host (not started) whose clean-up the run owns.
 */
export async function prepareHost(run) {
  const missing = missingExecutable() ?? missingChromium()
  if (missing) run.skip(missing)
  if (!(await waitForFreeBridgePort())) run.skip(`port ${kBridgePort} is taken by another process`)
  // The host starts an X server of its own at each start (Host.start).
  const home = makeHome(run.scratch, '')
  const host = new Host(home.env)
  run.defer(() => host.stop())
  return { home, host }
}

/**
 * Builds the harness page in the folder `harness` (its HTML `entries`) and serves it on
 * localhost, starts `host`, and opens a Chromium page that collects the page's uncaught
 * errors; the run ends them all. Answers the served origin, the page (not yet navigated) and
 * the errors.
 */
export async function openHarness(run, host, harness, entries) {
  const served = await servePage(await buildHarness(harness, join(run.scratch, 'page'), entries))
  run.defer(served.close)
  await host.start()
  const browser = await launchChromium()
  run.defer(() => browser.close())
  const page = await browser.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))
  return { origin: served.origin, page, errors }
}

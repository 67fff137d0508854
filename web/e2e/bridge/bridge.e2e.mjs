// End-to-end run of the page's bridge client against the real executable: the harness page is
// served from a local HTTP server on localhost and opened in Chromium; the executable runs
// under its own X server and D-Bus session with a temporary HOME.
//
//   node e2e/bridge/bridge.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai);
// QVX_CHROMIUM the browser (default /usr/bin/chromium); QVX_E2E_KEEPALIVE_MS the client's
// keep-alive interval for this run (default 3000; 25000 runs the page's own interval).
// The run skips, exit status 0, when the executable is missing or has no bridge endpoint, or
// when port 17860 stays taken for QVX_E2E_PORT_WAIT_MS (default 60000).
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { openHarness, prepareHost, Run, sleep } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const keepAliveMs = Number(process.env.QVX_E2E_KEEPALIVE_MS ?? 3000)

await new Run('bridge end-to-end run').main(async (run) => {
  const { host } = await prepareHost(run)
  const { origin, page, errors } = await openHarness(run, host, join(here, 'harness'))
  await page.goto(`${origin}/index.html?heartbeat=${keepAliveMs}`)

  await run.step('the page completes the hello with the executable', async () => {
    await page.waitForFunction(() => window.__e2e?.connected() === true, null, { timeout: 15_000 })
    const log = await page.evaluate(() => window.__e2e.log)
    assert.equal(log.sockets, 1)
    assert.equal(log.sent[0], '{"type":"hello","version":1}')
    assert.deepEqual(JSON.parse(log.received[0]), { type: 'ready', version: 1 })
    assert.equal(await page.textContent('#state'), 'connected')
  })

  await run.step(`the connection survives keep-alive intervals of ${keepAliveMs} ms`, async () => {
    await sleep(keepAliveMs * 2 + 1_000)
    const log = await page.evaluate(() => window.__e2e.log)
    const pings = log.sent.map((text) => JSON.parse(text)).filter((frame) => frame.method === 'ping')
    assert.ok(pings.length >= 2, `expected two keep-alive pings, saw ${pings.length}`)
    const replies = new Map(log.received.map((text) => JSON.parse(text)).filter((frame) => 'id' in frame).map((frame) => [frame.id, frame]))
    for (const ping of pings.slice(0, 2)) assert.deepEqual(replies.get(ping.id), { id: ping.id, result: true })
    assert.equal(log.sockets, 1)
    assert.equal(await page.evaluate(() => window.__e2e.connected()), true)
  })

  await run.step('with the executable stopped, sending shows the connection dialog', async () => {
    await host.stop()
    await page.waitForFunction(() => window.__e2e.connected() === false, null, { timeout: 10_000 })
    await page.evaluate(() => window.__e2e.send())
    const dialog = page.locator('dialog[data-testid="local-agent-connection"]')
    await dialog.waitFor({ state: 'visible', timeout: 15_000 })
    assert.equal(await dialog.locator('h2').textContent(), '连接桌面客户端')
    assert.equal(await dialog.locator('footer a').getAttribute('href'), 'quorvane://bridge/open')
    assert.deepEqual(await page.evaluate(() => window.__e2e.results), [])
  })

  await run.step('the page recovers when the executable starts again', async () => {
    await host.start()
    await page.waitForFunction(() => window.__e2e.results.length > 0, null, { timeout: 60_000 })
    assert.deepEqual(await page.evaluate(() => window.__e2e.results), [true])
    await page.locator('dialog[data-testid="local-agent-connection"]').waitFor({ state: 'detached', timeout: 5_000 })
    assert.equal(await page.evaluate(() => window.__e2e.connected()), true)
    assert.equal(await page.textContent('#state'), 'connected')
    assert.deepEqual(errors, [])
  })
})

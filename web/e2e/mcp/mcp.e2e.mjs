// End-to-end run of the MCP editor as the hosted site in a Chromium tab, against the real
// executable's bridge and the development service (tools/dev-service): a local server
// (server-everything from the test fixtures) is discovered over the bridge and saved with a
// "local-mcp:" id; the service's test remote server is discovered through "mcp/info", first
// without and then with its access key.
//
//   node e2e/mcp/mcp.e2e.mjs
//
// Skips (status 0) like the other runs against the executable when it, Xvfb, D-Bus or Chromium
// is missing, or when port 17860 stays taken.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchChromium, prepareHost, Run, until } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'
import { kRemoteInstructions, kRemoteKey, kRemoteName } from '../../../tools/dev-service/lib/remoteMcp.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const web = resolve(here, '../..')
const everything = resolve(web, '../tests/fixtures/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js')

await new Run('MCP editor end-to-end run').main(async (run) => {
  if (!existsSync(everything)) run.skip(`${everything} is missing (scripts/install-deps.sh)`)
  const { host } = await prepareHost(run)
  const site = join(run.scratch, 'page')
  await build({ root: web, configFile: join(web, 'vite.config.ts'), logLevel: 'warn', build: { outDir: site, emptyOutDir: true } })
  const service = await startDevService({ site })
  run.defer(() => service.close())
  await host.start()

  const browser = await launchChromium()
  run.defer(() => browser.close())
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: 'zh-CN' })
  await context.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))
  const sent = []
  page.on('websocket', (socket) => socket.on('framesent', (frame) => sent.push(String(frame.payload))))
  const installed = () => page.evaluate(() => JSON.parse(localStorage.getItem('app_mcp') ?? '{"list":[]}').list)
  const editor = page.locator('[data-testid="mcp-editor"]')

  await run.step('a local server is discovered over the bridge and saved with a "local-mcp:" id', async () => {
    await page.goto(`${service.url}/#/mcp/editor`)
    await editor.waitFor()
    const command = `${process.execPath} ${everything}`
    await page.locator('[data-testid="mcp-input"]').fill(command)
    await page.locator('[data-action="next"]').click()
    await page.locator('[data-testid="mcp-tools"] [data-tool="echo"]').waitFor({ timeout: 60_000 })
    assert.ok((await page.locator('[data-testid="mcp-tools"] li').count()) > 3)
    const discovery = sent.map((text) => JSON.parse(text)).find((message) => message.method === 'mcp_discover_tools')
    assert.ok(discovery, 'the discovery went over the bridge')
    assert.deepEqual(discovery.params.config, { command: process.execPath, args: [everything], env: { QVX_MCP_DISCOVERY: '1' } })
    await page.locator('[data-action="confirm"]').click()
    assert.equal(await page.locator('[data-testid="mcp-title"]').inputValue(), 'mcp-servers/everything')
    await page.locator('[data-action="save"]').click()
    await page.locator('[data-testid="mcp-hub"]').waitFor()
    assert.match(page.url(), /#\/mcp\?tab=installed$/)
    const [record] = await installed()
    assert.match(record.id, /^local-mcp:[0-9a-f-]{36}$/)
    assert.deepEqual([record.type, record.command, record.custom_plugin], ['local', command, true])
    assert.ok(record.tools.some((tool) => tool.name === 'echo'))
    assert.ok(!JSON.stringify(record).includes('QVX_MCP_DISCOVERY'), 'the discovery flag is not kept')
    assert.equal(service.requestsTo('mcp/added').length, 0)
    await page.locator(`[data-testid="mcp-list"] [data-id="${record.id}"]`).waitFor()
  })

  await run.step('the test remote server asks for its key through mcp/info, then is added with it', async () => {
    await page.goto(`${service.url}/#/mcp/editor`)
    await editor.waitFor()
    await page.locator('[data-testid="mcp-input"]').fill(service.remoteMcp.urls.key)
    await page.locator('[data-auth="none"]').check()
    await page.locator('[data-action="next"]').click()
    await page.locator('[data-testid="mcp-error"]', { hasText: '请输入访问凭证' }).waitFor()
    assert.equal(await page.locator('[data-auth="auth"]').isChecked(), true, 'the form switched to the access key')
    await page.locator('[data-testid="mcp-key"]').fill(kRemoteKey)
    await page.locator('[data-action="next"]').click()
    await page.locator('[data-testid="mcp-tools"] [data-tool="add"]').waitFor({ timeout: 20_000 })
    const infos = service.requestsTo('mcp/info').map((entry) => JSON.parse(entry.body.options))
    assert.deepEqual(infos, [
      { auth_type: 'none', auth_key: '', custom_headers: {} },
      { auth_type: 'auth', auth_key: kRemoteKey, custom_headers: {} },
    ])
    await page.locator('[data-action="confirm"]').click()
    assert.equal(await page.locator('[data-testid="mcp-title"]').inputValue(), kRemoteName)
    assert.equal(await page.locator('[data-testid="mcp-desc"]').inputValue(), kRemoteInstructions)
    await page.locator('[data-action="save"]').click()
    await page.locator('[data-testid="mcp-hub"]').waitFor()
    await until('two installed servers', async () => (await installed()).length === 2, 5_000)
    const remote = (await installed()).find((entry) => entry.type === 'remote')
    assert.match(remote.id, /^local-mcp:/)
    assert.deepEqual([remote.url, remote.auth_type, remote.auth_key], [service.remoteMcp.urls.key, 'auth', kRemoteKey])
    assert.deepEqual(remote.tools.map((tool) => tool.name), ['add', 'echo'])
  })

  await run.step('the page raised no uncaught errors', async () => {
    assert.deepEqual(errors, [])
  })
})

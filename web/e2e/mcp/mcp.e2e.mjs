// End-to-end run of the MCP editor as the hosted site in a Chromium tab, against the real
// executable's bridge and the development service (tools/dev-service): a local server
// (server-everything from the test fixtures) is discovered over the bridge and saved with a
// "local-mcp:" id; the service's test remote server is discovered through "mcp/info", first
// without and then with its access key. The "控制 Chrome" switch, on a harness page, checks
// Chrome through the host's browser control with a stand-in DevTools tool server
// (fake-devtools/) in the agent's folder: it succeeds, retries every second while Chrome is down,
// and a cancelled check sends the stop and leaves the switch off.
//
//   node e2e/mcp/mcp.e2e.mjs
//
// Skips (status 0) like the other runs against the executable when it, Xvfb, D-Bus or Chromium
// is missing, or when port 17860 stays taken.
import assert from 'node:assert/strict'
import { copyFileSync, existsSync, mkdirSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { buildHarness, launchChromium, prepareHost, Run, servePage, until } from '../lib/index.mjs'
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
  const harness = await servePage(await buildHarness(join(here, 'harness'), join(run.scratch, 'harness')))
  run.defer(harness.close)
  // The browser tool server is the stand-in installed in the agent's folder: npx finds it there.
  host.env.npm_config_offline = 'true'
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

  const nav = (title) => page.locator('.qvx-nav-link', { hasText: title })

  await run.step('the menu holds "技能" once; the share-link page opens by its link only', async () => {
    await page.goto(`${service.url}/#/mcp`)
    await page.locator('[data-testid="mcp-hub"]').waitFor()
    assert.equal(await page.locator('.qvx-nav-link', { hasText: /^\s*技能\s*$/ }).count(), 1)
    assert.match(await nav('技能').getAttribute('href'), /#\/skills$/)
    await nav('技能').click()
    await page.locator('[data-testid="skill-link-form"]').waitFor()
    await page.goto(`${service.url}/#/skills/link?id=e2e-missing`)
    await page.locator('[data-view="skill-link"]').waitFor()
  })

  await run.step('the projects-root dialog belongs to 代码编辑器: leaving the screen takes it away, coming back asks again', async () => {
    // The executable runs without a projects root, so the panel's start asks for one.
    const dialog = page.locator('[data-testid="project-directory-setup"]')
    await nav('代码编辑器').click()
    await dialog.waitFor({ timeout: 30_000 })
    await dialog.locator('text=为项目选一个保存位置').waitFor()
    await page.evaluate(() => {
      location.hash = '#/mcp'
    })
    await dialog.waitFor({ state: 'detached', timeout: 10_000 })
    await page.locator('[data-testid="mcp-hub"] [data-action="add-mcp"]').click({ timeout: 5_000 })
    await editor.waitFor()
    await nav('代码编辑器').click()
    await dialog.waitFor({ timeout: 30_000 })
    await dialog.locator('[data-action="cancel"]').click()
    await dialog.waitFor({ state: 'detached' })
    await page.locator('[data-testid="codebody"]').waitFor()
  })

  const folder = join(run.scratch, 'agent')
  const fake = join(folder, 'node_modules/chrome-devtools-mcp')
  mkdirSync(join(folder, 'node_modules/.bin'), { recursive: true })
  mkdirSync(fake, { recursive: true })
  writeFileSync(join(folder, 'package.json'), JSON.stringify({ name: 'agent-folder', private: true, dependencies: { 'chrome-devtools-mcp': '1.13.0' } }))
  for (const name of ['package.json', 'server.mjs']) copyFileSync(join(here, 'fake-devtools', name), join(fake, name))
  symlinkSync('../chrome-devtools-mcp/server.mjs', join(folder, 'node_modules/.bin/chrome-devtools-mcp'))
  const down = join(folder, 'chrome-down')
  const chromePage = await browser.newPage()
  chromePage.on('pageerror', (error) => errors.push(String(error)))
  const e2e = (name, ...args) => chromePage.evaluate(({ name, args }) => window.__e2e[name](...args), { name, args })
  const state = () => e2e('state')

  /** A fresh page load (nothing verified yet) with the switch of conversation `session`. */
  async function conversation(session) {
    await chromePage.goto(`${harness.origin}/index.html`)
    await chromePage.waitForFunction(() => window.__e2e !== undefined)
    assert.deepEqual(await e2e('select', session, realpathSync(folder)), { directory: realpathSync(folder) })
    await e2e('mount', session)
    await chromePage.locator('[data-action="chrome-control"][aria-checked="false"]').click()
    const notice = chromePage.locator('.qvx-modal', { hasText: '开启 Chrome 控制' })
    await notice.locator('text=开启后会加入 Chrome 浏览器工具，很消耗 token 和对话次数。建议仅在需要操作网页时开启。').waitFor()
    await notice.locator('text=请安装或更新至最新版 Google Chrome，最低支持 Chrome 144。').waitFor()
    await notice.locator('[data-action="enable-chrome"]').click()
  }

  await run.step('a remote server without CORS is called through the client once it connects', async () => {
    await chromePage.goto(`${harness.origin}/index.html`)
    await chromePage.waitForFunction(() => window.__e2e !== undefined)
    const before = service.remoteMcp.calls.length
    const answer = await e2e('callRemote', service.remoteMcp.urls.nocors, 'echo', { text: 'over the client' })
    assert.deepEqual(answer, { result: { content: [{ type: 'text', text: 'over the client' }] }, waiting: [true, false], connected: true })
    const calls = service.remoteMcp.calls.slice(before)
    assert.deepEqual(calls.map((call) => call.body.method), ['initialize', 'notifications/initialized', 'tools/call'])
    assert.ok(calls.every((call) => call.door === 'nocors' && call.origin === null), 'only the host reached the server')
    const open = await e2e('callRemote', service.remoteMcp.urls.open, 'add', { a: 1, b: 2 })
    assert.deepEqual(open.result, { content: [{ type: 'text', text: '3' }] })
  })

  await run.step('turning Chrome control on checks list_pages through the host and turns the switch on', async () => {
    await conversation('chrome-e2e-up')
    await chromePage.locator('[data-action="chrome-control"][aria-checked="true"]').waitFor({ timeout: 60_000 })
    const { checked, confirmed, methods } = await state()
    assert.deepEqual([checked, confirmed], [true, true])
    assert.deepEqual(methods.filter((method) => method.startsWith('browser:')), ['browser:tools', 'browser:call'])
  })

  await run.step('while Chrome is down the check retries every second, and goes on once it answers', async () => {
    writeFileSync(down, '')
    await conversation('chrome-e2e-retry')
    const dialog = chromePage.locator('[data-testid="local-agent-connection"]')
    await dialog.locator('text=尚未连接 Chrome，正在自动重试…').waitFor({ timeout: 60_000 })
    // Each try starts the tool server again: on a loaded machine that alone can take seconds.
    await until('three tries', async () => (await state()).methods.filter((method) => method === 'browser:call').length >= 3, 120_000)
    const { methods, checked } = await state()
    assert.equal(checked, false)
    // Every failed try ends the host's browser session before the next one.
    const tries = methods.filter((method) => method.startsWith('browser:')).join(' ')
    assert.match(tries, /^browser:tools browser:call browser:stop browser:tools browser:call browser:stop/)
    rmSync(down)
    await chromePage.locator('[data-action="chrome-control"][aria-checked="true"]').waitFor({ timeout: 20_000 })
    assert.equal(await dialog.count(), 0)
  })

  await run.step('cancelling the check sends the stop and leaves the switch off', async () => {
    writeFileSync(down, '')
    await conversation('chrome-e2e-cancel')
    const dialog = chromePage.locator('[data-testid="local-agent-connection"]')
    await dialog.locator('text=尚未连接 Chrome，正在自动重试…').waitFor({ timeout: 60_000 })
    const sentBefore = (await state()).methods.length
    await dialog.locator('button', { hasText: '取消' }).click()
    const browserAfter = async () => (await state()).methods.slice(sentBefore).filter((method) => method.startsWith('browser:'))
    await until('the stop after the cancel', async () => (await browserAfter()).includes('browser:stop'), 10_000)
    // No further try after the cancel: the stop is the last browser request.
    await new Promise((done) => setTimeout(done, 1500))
    assert.equal((await browserAfter()).at(-1), 'browser:stop')
    assert.equal(await dialog.count(), 0)
    assert.equal((await state()).checked, false)
    assert.equal(await chromePage.locator('[data-action="chrome-control"]').getAttribute('aria-checked'), 'false')
    rmSync(down)
  })

  await run.step('the page raised no uncaught errors', async () => {
    assert.deepEqual(errors, [])
  })
})

// The tool-call relay end to end: the hosted site in a Chromium tab against the development
// service (scenario "tool-approval") and the real executable's bridge. Agent turns whose
// replies ask write_file and bash_exec show the approval panel; the approved tools change the
// disk, the reports reach the service under their tokens and the replies go on; a denied call
// is reported as refused. A remote MCP server (the service's test remote server) and a local
// one (server-everything from the MCP fixture) are added in the MCP screen, chosen for the
// conversation in the composer, and their calls run through the bridge. A reload while an
// approval waits ends the turn stopped with its call "未执行", on screen and in storage.
//   node e2e/toolcalls/toolcalls.e2e.mjs [dist]   (after npm run build)
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chooseAgentFolder, launchChromium, prepareHost, Run, storedRecords, until } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'

const web = fileURLToPath(new URL('../..', import.meta.url))
const dist = resolve(process.argv[2] ?? join(web, 'dist'))
const everything = resolve(web, '../tests/fixtures/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js')

await new Run('tool-call relay end-to-end run').main(async (run) => {
  if (!existsSync(join(dist, 'index.html'))) run.skip(`no built page in ${dist} (npm run build)`)
  const { host } = await prepareHost(run)
  await host.start()
  const service = await startDevService({ site: dist, scenario: 'tool-approval' })
  run.defer(() => service.close())
  const browser = await launchChromium()
  run.defer(() => browser.close())
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, locale: 'zh-CN' })
  await context.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))
  const folder = join(run.scratch, 'work')
  mkdirSync(folder, { recursive: true })
  const assistant = page.locator('[data-role="assistant"]').last()
  const permission = page.locator('[data-testid="tool-permission"]')
  const results = () => service.requestsTo('mcp/calling/result')

  async function send(text) {
    const before = results().length
    await page.locator('[data-testid="composer"]').fill(text)
    await page.keyboard.press('Enter')
    return before
  }

  async function finished(before) {
    await until('the report to arrive', () => results().length > before, 60_000)
    await until('the reply to finish', async () => (await assistant.textContent()).includes('Finished.') && (await page.locator('[data-action="send"]').count()) === 1, 60_000)
    const posted = results().slice(before)
    assert.equal(posted.length, 1, 'one report')
    return posted[0]
  }

  await run.step('sign in and switch the chat to local agent execution', async () => {
    await page.goto(`${service.url}/#/`)
    await page.locator('[data-action="open-sign-in"]').click()
    await page.locator('[data-testid="sign-in"] input[name="email"]').fill('agent@example.test')
    await page.locator('[data-action="send-code"]').click()
    await page.locator('[data-testid="sign-in"] input[name="code"]').fill('123456')
    await page.locator('[data-action="sign-in"]').click()
    await page.locator('[data-testid="signed-in-user"]').waitFor()
    await page.locator('[data-mode="agent"]').click()
    await page.locator('[data-environment="local"]').click()
  })

  await run.step('a reply asking write_file shows the approval; "允许这次" writes the file and the reply goes on with the report', async () => {
    const before = await send('write a greeting')
    const picker = page.locator('.qvx-modal:has([data-testid="agent-directory-picker"])')
    await picker.waitFor({ timeout: 20_000 })
    await chooseAgentFolder(picker, folder)
    await permission.waitFor({ timeout: 30_000 })
    assert.equal(await permission.locator('[data-testid="tool-name"]').textContent(), 'Create File')
    assert.equal(await permission.locator('[data-testid="workspace"]').textContent(), realpathSync(folder))
    assert.deepEqual(JSON.parse(await permission.locator('[data-testid="arguments"]').textContent()), { path: 'notes/hello.txt', content: 'Hello from the agent\n' })
    assert.match(await permission.locator('[data-testid="countdown"]').textContent(), /^(60|59|58) 秒后自动拒绝$/)
    assert.equal(existsSync(join(folder, 'notes/hello.txt')), false)
    await permission.locator('[data-decision="once"]').click()
    const report = await finished(before)
    assert.deepEqual(readFileSync(join(folder, 'notes/hello.txt'), 'utf8'), 'Hello from the agent\n')
    assert.deepEqual(JSON.parse(report.body.result.content[0].text), { path: 'notes/hello.txt', written: true })
    assert.equal(report.headers.authorization, undefined, 'callbacks go without the user token')
    assert.ok((await assistant.textContent()).includes('Tool report:'))
    const sent = service.requestsTo('chat/message/send').at(-1).context
    assert.equal(sent.agent_mode, 'local')
    assert.equal(sent.extensions.mcps.at(-1).id, 'builtin-local-agent')
    assert.ok(sent.system_message.some((paragraph) => paragraph.includes('<localenv>')))
  })

  await run.step('"当前会话允许此功能" for bash_exec lets the next bash_exec run without asking', async () => {
    const before = await send('bash: record a run')
    await permission.waitFor({ timeout: 30_000 })
    assert.equal(await permission.locator('[data-testid="tool-name"]').textContent(), 'Bash')
    await permission.locator('[data-decision="session"]').click()
    const report = await finished(before)
    assert.equal(JSON.parse(report.body.result.content[0].text).exitCode, 0)
    assert.equal(readFileSync(join(folder, 'ran.txt'), 'utf8'), 'bash-ran\n')

    await page.evaluate(() => {
      window.__asked = false
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="tool-permission"]')) window.__asked = true
      }).observe(document.body, { subtree: true, childList: true })
    })
    const again = await send('bash once more')
    const second = await finished(again)
    assert.match(JSON.parse(second.body.result.content[0].text).output, /bash-ran/)
    assert.equal(await page.evaluate(() => window.__asked), false)
  })

  await run.step('a denied call is reported as refused and its card leaves "执行中"', async () => {
    const before = await send('write once more')
    await permission.waitFor({ timeout: 30_000 })
    await permission.locator('[data-decision="deny"]').click()
    const report = await finished(before)
    assert.deepEqual(report.body.error, { code: 'MCP_EXECUTION_FAILED', message: '本地工具调用未获授权或已超时，未执行。' })
    const status = assistant.locator('[data-block="ai-tool-call"] .qvx-tool-status')
    await until('the card to show the failure', async () => (await status.textContent()) === '失败', 10_000)
  })

  const installed = () => page.evaluate(() => JSON.parse(localStorage.getItem('app_mcp') ?? '{"list":[]}').list)
  const nav = (title) => page.locator('.qvx-nav-link', { hasText: title })

  /** Adds a server through the MCP screen's editor: its address or launch command, then its tools. */
  async function addServer(input, tool, remote) {
    await nav('MCP 服务').click()
    await page.locator('[data-testid="mcp-hub"] [data-action="add-mcp"]').click()
    await page.locator('[data-testid="mcp-editor"]').waitFor()
    await page.locator('[data-testid="mcp-input"]').fill(input)
    if (remote) await page.locator('[data-auth="none"]').check()
    await page.locator('[data-action="next"]').click()
    await page.locator(`[data-testid="mcp-tools"] [data-tool="${tool}"]`).waitFor({ timeout: 60_000 })
    await page.locator('[data-action="confirm"]').click()
    await page.locator('[data-action="save"]').click()
    await page.locator('[data-testid="mcp-hub"]').waitFor()
  }

  await run.step('servers added in the MCP screen and chosen in the chat: a remote echo through the bridge and server-everything\'s echo', async () => {
    await addServer(service.remoteMcp.urls.open, 'echo', true)
    const local = existsSync(everything)
    if (local) await addServer(`${process.execPath} ${everything}`, 'echo', false)
    const records = await installed()
    assert.equal(records.length, local ? 2 : 1)
    await nav('对话').click()
    await page.locator('[data-environment="local"][aria-pressed="true"]').waitFor({ timeout: 20_000 })
    await page.locator('[data-action="choose-mcp"]').click()
    const chooser = page.locator('[data-testid="mcp-chooser"]')
    for (const record of records) await chooser.locator(`[data-server="${record.id}"]`).check()
    await page.keyboard.press('Escape')
    await chooser.waitFor({ state: 'detached' })
    // Each tick is saved with the conversation; quick ticks must all be kept.
    const count = page.locator('[data-testid="mcp-chosen-count"]')
    await until('every ticked server to be chosen', async () => (await count.textContent()) === String(records.length), 20_000)

    const before = service.remoteMcp.calls.length
    const remote = await finished(await send('remote echo'))
    assert.equal(remote.body.error, undefined, JSON.stringify(remote.body.error))
    assert.deepEqual(remote.body.result, { content: [{ type: 'text', text: 'from the page' }] })
    const sent = service.requestsTo('chat/message/send').at(-1).context
    assert.deepEqual(sent.extensions.mcps.map((entry) => entry.id), [...records.map((record) => record.id), 'builtin-local-agent'])
    const calls = service.remoteMcp.calls.slice(before).map((call) => call.body.method)
    assert.deepEqual(calls, ['initialize', 'notifications/initialized', 'tools/call'])
    if (!local) {
      console.log('# skipped server-everything: tests/fixtures/mcp is not installed')
      return
    }
    const echoed = await finished(await send('local echo'))
    assert.equal(echoed.body.error, undefined, JSON.stringify(echoed.body.error))
    assert.equal(echoed.body.result.content[0].text, 'Echo: from server-everything')
  })

  await run.step('a reload while the approval waits ends the turn stopped with the call "未执行", stored so; nothing runs', async () => {
    // The tab's stored reply of the last turn.
    const storedReply = async () =>
      (await storedRecords(page)).chats.filter((m) => !m.inversion).sort((a, b) => (a.id < b.id ? -1 : 1)).at(-1)
    rmSync(join(folder, 'notes/hello.txt'), { force: true })
    await nav('对话').click()
    await page.locator('[data-environment="local"][aria-pressed="true"]').waitFor({ timeout: 20_000 })
    await send('write before a reload')
    await permission.waitFor({ timeout: 30_000 })
    await until('the waiting call stored with the reply', async () => (await storedReply())?.waiting_calls?.length === 1, 10_000)
    await page.reload()
    await assistant.locator('[data-testid="reply-stopped"]').waitFor({ timeout: 30_000 })
    const status = assistant.locator('[data-block="ai-tool-call"] .qvx-tool-status')
    assert.equal(await status.textContent(), '未执行')
    assert.equal(await page.locator('.qvx-tool-status', { hasText: '执行中' }).count(), 0)
    assert.equal(await page.locator('.qvx-cursor, .qvx-message-wait').count(), 0)
    assert.equal(await permission.count(), 0)
    await until('the ended call stored', async () => {
      const reply = await storedReply()
      return reply?.is_loading === false && reply.stopped === true && reply.text.includes('"status":"not_run"') && !reply.text.includes('"status":"running"')
    }, 10_000)
    assert.equal(existsSync(join(folder, 'notes/hello.txt')), false)
    await page.locator('[data-action="send"]').waitFor()
  })

  assert.deepEqual(errors, [])
})

// The tool-call relay end to end: the hosted site in a Chromium tab against the development
// service (scenario "tool-approval") and the real executable's bridge. Agent turns whose
// replies ask write_file and bash_exec show the approval panel; the approved tools change the
// disk, the reports reach the service under their tokens and the replies go on. A remote MCP
// call (the service's test MCP server) and a local one (server-everything from the MCP
// fixture) run through the bridge.
//   node e2e/toolcalls/toolcalls.e2e.mjs [dist]   (after npm run build)
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chooseAgentFolder, launchChromium, prepareHost, Run, until } from '../lib/index.mjs'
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

  await run.step('MCP servers of the session: a remote echo through the bridge and server-everything\'s echo', async () => {
    await page.evaluate(
      ({ remoteUrl, entry }) =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('quorvane_ai', 2)
          open.onerror = () => reject(open.error)
          open.onsuccess = () => {
            const tx = open.result.transaction(['session'], 'readwrite')
            const store = tx.objectStore('session')
            const all = store.getAll()
            all.onsuccess = () => {
              for (const record of all.result) {
                record.mcps = [
                  { id: 'remote-e2e', type: 'remote', label: 'Echo', url: remoteUrl, auth_type: 'none', tools: [{ name: 'echo', description: 'echo', inputSchema: { type: 'object' } }] },
                  { id: 'everything', type: 'local', label: 'Everything', command: JSON.stringify({ command: 'node', args: [entry, 'stdio'] }), tools: [{ name: 'echo', description: 'echo', inputSchema: { type: 'object' } }] },
                ]
                store.put(record)
              }
            }
            tx.oncomplete = () => resolve(undefined)
            tx.onerror = () => reject(tx.error)
          }
        }),
      { remoteUrl: new URL('/mcp-test', service.url).href, entry: everything },
    )
    await page.reload()
    await page.locator('[data-environment="local"][aria-pressed="true"]').waitFor({ timeout: 20_000 })
    const remote = await finished(await send('remote echo'))
    assert.deepEqual(remote.body.result, { content: [{ type: 'text', text: 'echo: from the page' }] })
    assert.deepEqual(
      service.areas.testMcp.messages.map((message) => message.method),
      ['initialize', 'notifications/initialized', 'tools/call', 'DELETE'],
    )
    if (!existsSync(everything)) {
      console.log('# skipped server-everything: tests/fixtures/mcp is not installed')
      return
    }
    const local = await finished(await send('local echo'))
    assert.equal(local.body.error, undefined, JSON.stringify(local.body.error))
    assert.equal(local.body.result.content[0].text, 'Echo: from server-everything')
  })

  assert.deepEqual(errors, [])
})

// End-to-end run of the page's runtime client against the real executable: a harness page on
// localhost, opened in Chromium, boots projects through the executable's bridge; the run
// checks what the page sees and what happened on disk and among the processes.
//
//   node e2e/runtime/runtime.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when either is missing or port 17860 stays taken.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { alive, openHarness, prepareHost, Run, seedProjectsRoot, until } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const kNoRoot = '尚未选择项目保存位置，点击重试可继续'
const kOpenElsewhere = '此项目已在当前客户端的其他项目面板中打开，请返回那个面板继续使用'
const kProject = 'a3f1c0de9b8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170605f4'

await new Run('runtime end-to-end run').main(async (run) => {
  const { home, host } = await prepareHost(run)
  const { origin, page, errors } = await openHarness(run, host, join(here, 'harness'), ['index.html', 'frame.html'])
  await page.goto(`${origin}/index.html`)
  await page.waitForFunction(() => window.__e2e !== undefined)

  const dialog = page.locator('[data-testid="project-directory-setup"]')
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-action') ?? document.activeElement?.id)
  const startBoot = () => page.evaluate(({ project }) => void (window.__booting = window.__e2e.boot(project, 'Demo')), { project: kProject })
  const booted = () => page.evaluate(() => window.__booting)

  await run.step('without a projects root the setup dialog asks, keeps the keyboard and Escape fails the boot', async () => {
    await page.focus('#before')
    await startBoot()
    await dialog.waitFor({ state: 'visible', timeout: 30_000 })
    assert.equal(await dialog.evaluate((element) => getComputedStyle(element).zIndex), '2147483647')
    assert.equal(await dialog.locator('h2').textContent(), '为项目选一个保存位置')
    assert.equal(await focused(), 'choose')
    const order = []
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(key)
      order.push(await focused())
    }
    assert.deepEqual(order, ['cancel', 'choose', 'cancel', 'choose', 'cancel'])
    await page.keyboard.press('Escape')
    assert.deepEqual(await booted(), { error: kNoRoot })
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await focused(), 'before')
  })

  await run.step('"暂不打开" fails the boot with the retry text and leaves the host without a root', async () => {
    await startBoot()
    await dialog.waitFor({ state: 'visible', timeout: 30_000 })
    await dialog.locator('[data-action="cancel"]').click()
    assert.deepEqual(await booted(), { error: kNoRoot })
    assert.equal(await dialog.count(), 0)
    assert.equal(existsSync(join(home.config, 'projects.json')), false)
  })

  const root = join(run.scratch, 'projects')
  let folder

  await run.step('with a seeded projects root the project boots into its own folder', async () => {
    seedProjectsRoot(home, root)
    const answer = await page.evaluate(({ project }) => window.__e2e.boot(project, 'Demo'), { project: kProject })
    assert.equal(answer.error, undefined, answer.error)
    assert.equal(answer.hasEnvironment, true)
    assert.equal(await dialog.count(), 0)
    const folders = readdirSync(root).filter((name) => !name.startsWith('.'))
    const digest = createHash('sha256').update(kProject).digest('hex')
    assert.deepEqual(folders, [`Demo--${digest.slice(0, 8)}`])
    folder = join(root, folders[0])
  })

  await run.step('a file written with all 256 byte values reads back byte for byte', async () => {
    const every = Array.from({ length: 256 }, (_, i) => i)
    const back = await page.evaluate(({ project }) => window.__e2e.writeRead(project, '/workspace/data/bytes.bin'), { project: kProject })
    assert.deepEqual(back, every)
    assert.deepEqual([...readFileSync(join(folder, 'data/bytes.bin'))], every)
    const hex = await page.evaluate(({ project }) => window.__e2e.readHex(project, 'data/bytes.bin'), { project: kProject })
    assert.equal(hex, Buffer.from(every).toString('hex'))
  })

  await run.step('a command gives its output and exit code', async () => {
    const failing = await page.evaluate(({ project }) => window.__e2e.run(project, 'sh', ['-c', 'printf "hello %s" "$(pwd)"; exit 3']), { project: kProject })
    assert.deepEqual(failing, { output: `hello ${folder}`, code: 3 })
    const passing = await page.evaluate(({ project }) => window.__e2e.run(project, 'sh', ['-c', 'echo ok']), { project: kProject })
    assert.deepEqual(passing, { output: 'ok\r\n', code: 0 })
  })

  await run.step('a Node.js server\'s port opens, is ready, and closes when the process exits', async () => {
    const script = "const s = require('http').createServer(() => {}).listen(0, '127.0.0.1', () => { console.log('listening ' + s.address().port); setTimeout(() => process.exit(0), 1500) })"
    const result = await page.evaluate(({ project, script }) => window.__e2e.run(project, 'node', ['-e', script]), { project: kProject, script })
    assert.equal(result.code, 0)
    const port = Number(/listening (\d+)/.exec(result.output)?.[1])
    assert.ok(port > 0, `no port in ${JSON.stringify(result.output)}`)
    const url = `http://127.0.0.1:${port}`
    const events = await page.evaluate(() => window.__e2e.events)
    assert.deepEqual(events, [
      ['port', port, 'open', url],
      ['server-ready', port, url],
      ['port', port, 'close', url],
    ])
  })

  await run.step('a process left running ends when the page reloads', async () => {
    const line = await page.evaluate(({ project }) => window.__e2e.start(project, 'sh', ['-c', 'echo $$; exec sleep 600']), { project: kProject })
    const pid = Number(line)
    assert.ok(pid > 1, `no process id in ${JSON.stringify(line)}`)
    assert.equal(alive(pid), true)
    await page.reload()
    await page.waitForFunction(() => window.__e2e !== undefined)
    await until(`process ${pid} to end`, () => !alive(pid), 15_000)
  })

  await run.step('another panel of the page is refused the project this document holds', async () => {
    const answer = await page.evaluate(({ project }) => window.__e2e.boot(project, 'Demo'), { project: kProject })
    assert.equal(answer.error, undefined, answer.error)
    const refused = await page.evaluate(({ project }) => window.__e2e.frameBoot(project, 'Demo'), { project: kProject })
    assert.deepEqual(refused, { frame: '1', error: kOpenElsewhere })
    const other = await page.evaluate(() => window.__e2e.frameBoot('agent-free-project', 'Other'))
    assert.equal(other.error, undefined, other.error)
    assert.equal(typeof other.session, 'string')
    assert.deepEqual(errors, [])
  })
})

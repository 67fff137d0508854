// End-to-end run of the project workspace panel against the real executable: a harness page on
// localhost shows the panel for one project; Chromium drives the tree and the editor, and the
// run checks the project's folder on disk, also across a stop and restart of the executable.
// It keeps screenshots of the panel and of a search under build/test-artifacts/.
//
//   node e2e/workspace/workspace.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when either is missing or port 17860 stays taken.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { openHarness, prepareHost, Run, seedProjectsRoot, until, web } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))
const kProject = '5e4d3c2b1a09f8e7d6c5b4a3928170605f4a3f1c0de9b8e7d6c5b4a39281706f'

await new Run('workspace end-to-end run').main(async (run) => {
  const { home, host } = await prepareHost(run)
  const root = join(run.scratch, 'projects')
  seedProjectsRoot(home, root)
  const folder = join(root, `Demo--${createHash('sha256').update(kProject).digest('hex').slice(0, 8)}`)
  const onDisk = (path) => (existsSync(join(folder, path)) ? readFileSync(join(folder, path), 'utf8') : null)
  const { origin, page, errors } = await openHarness(run, host, join(here, 'harness'), ['index.html'])
  const dialogs = []
  const consoleLines = []
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`))
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message())
    void dialog.accept()
  })
  const state = () => page.evaluate(() => window.__ws.state())
  const waitState = (wanted, ms = 120_000) => until(`the panel to be ${wanted}`, async () => (await state()) === wanted, ms)
  const tree = page.locator('[data-testid="file-tree"]')
  const row = (path) => tree.locator(`[data-path="${path}"]`)
  const field = page.locator('[data-testid="tree-field"]')
  const editor = page.locator('[data-testid="code-editor"] .cm-content')

  await page.goto(`${origin}/index.html?project=${kProject}&title=Demo&writeAtReady=at-ready.txt`)

  await run.step('the panel opens the project in its folder, with a cache the browser keeps', async () => {
    await waitState('ready')
    assert.equal(existsSync(join(folder, '.quorvane-initialized')), true)
    assert.equal(await page.evaluate(() => window.__ws.cacheKind()), 'opfs')
    await page.locator('[data-testid="codebody-banner"]').waitFor({ state: 'detached' })
  })

  await run.step('a file written the moment the first start reports ready shows in the tree and the cache', async () => {
    await until('the file on disk', async () => onDisk('at-ready.txt') === 'written at ready', 20_000)
    await row('/at-ready.txt').waitFor({ timeout: 20_000 })
    await until('the file in the cache', async () => (await page.evaluate(() => window.__ws.cached('/at-ready.txt'))) === 'written at ready', 20_000)
  })

  await run.step('a new file "src/hello.txt" from the tree is created on disk and opened', async () => {
    await tree.click({ button: 'right', position: { x: 40, y: 200 } })
    await page.locator('[data-testid="tree-menu"] [data-action="new-file"]').click()
    await field.fill('src/hello.txt')
    await field.press('Enter')
    await row('/src/hello.txt').waitFor()
    assert.equal(onDisk('src/hello.txt'), '')
    await page.locator('[data-testid="tab-bar"] [data-path="/src/hello.txt"]').waitFor()
  })

  await run.step('typing in the editor saves the file on disk', async () => {
    await editor.click()
    await page.keyboard.type('hello from the editor')
    await page.keyboard.press('Control+s')
    await until('the text on disk', async () => onDisk('src/hello.txt') === 'hello from the editor', 20_000)
    assert.equal(await page.locator('[data-testid="tab-modified"]').count(), 0)
    mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: join(artifacts, 'workspace-panel.png') })
  })

  await run.step('"Search" puts the caret in its box: the text typed next is the query, the open file stays as it is', async () => {
    // Chromium's click moves the focus to the button; the desktop's web view leaves it in the
    // editor, as a click event without a press does.
    const opens = [
      ['a click', (button) => button.click()],
      ['a click that leaves the focus where it is', (button) => button.dispatchEvent('click')],
    ]
    const search = page.locator('[data-action="search"]')
    const input = page.locator('[data-testid="search-input"]')
    for (const [how, open] of opens) {
      await editor.click()
      const shown = await editor.textContent()
      await open(search)
      await input.waitFor()
      await page.keyboard.type('hello')
      assert.equal(await input.inputValue(), 'hello', how)
      assert.equal(await editor.textContent(), shown, how)
      await page.locator('[data-testid="search-box"] .qvx-search-name', { hasText: '/src/hello.txt' }).waitFor({ timeout: 20_000 })
      assert.equal(await page.locator('[data-testid="tab-modified"]').count(), 0, how)
      assert.equal(onDisk('src/hello.txt'), 'hello from the editor', how)
      await search.click()
      await tree.waitFor()
    }
  })

  await run.step('the search box finds the saved text in the file', async () => {
    // The editor saves after every keystroke, one save after the other, and the search reads the
    // cache once per pause in typing: it is asked only after the last save has landed (the text
    // on disk, no modified tab), else it searches the text as far as it was saved then.
    assert.equal(onDisk('src/hello.txt'), 'hello from the editor')
    assert.equal(await page.locator('[data-testid="tab-modified"]').count(), 0)
    await page.locator('[data-action="search"]').click()
    const input = page.locator('[data-testid="search-input"]')
    await input.click()
    await page.keyboard.type('editor')
    const hit = page.locator('[data-testid="search-box"] .qvx-search-file', { hasText: '/src/hello.txt' })
    try {
      await hit.waitFor({ timeout: 20_000 })
    } catch (error) {
      const shown = await page.locator('[data-testid="search-box"]').innerText()
      const cache = await page.evaluate(() => window.__ws.listing())
      const cached = await page.evaluate(() => window.__ws.cached('/src/hello.txt'))
      console.log(`# search box: ${JSON.stringify(shown)}\n# cache: ${JSON.stringify(cache)}\n# cached hello.txt: ${JSON.stringify(cached)}\n# console: ${JSON.stringify(consoleLines)}`)
      throw error
    }
    assert.equal(await page.locator('[data-testid="search-box"] .qvx-search-line mark').first().textContent(), 'editor')
    await page.screenshot({ path: join(artifacts, 'workspace-search.png') })
    await page.locator('[data-action="search"]').click()
    await tree.waitFor()
  })

  await run.step('renaming and deleting through the tree act on disk', async () => {
    await row('/src/hello.txt').click({ button: 'right' })
    await page.locator('[data-testid="tree-menu"] [data-action="rename"]').click()
    await field.fill('greeting.txt')
    await field.press('Enter')
    await row('/src/greeting.txt').waitFor()
    assert.equal(onDisk('src/hello.txt'), null)
    assert.equal(onDisk('src/greeting.txt'), 'hello from the editor')
    assert.equal(await page.locator('[data-testid="tab-bar"] [data-path="/src/greeting.txt"]').count(), 1)

    writeFileSync(join(folder, 'src/doomed.txt'), 'bye')
    await row('/src/doomed.txt').waitFor({ timeout: 20_000 })
    await row('/src/doomed.txt').click({ button: 'right' })
    await page.locator('[data-testid="tree-menu"] [data-action="delete"]').click()
    const confirm = page.locator('[data-testid="delete-confirm"]')
    assert.equal(await confirm.locator('p').textContent(), '确定要删除文件 "doomed.txt" 吗？')
    await page.locator('[data-action="confirm-delete"]').click()
    await row('/src/doomed.txt').waitFor({ state: 'detached' })
    assert.equal(onDisk('src/doomed.txt'), null)
  })

  await run.step('a file changed on disk by another program updates the tree and the unmodified open tab', async () => {
    writeFileSync(join(folder, 'src/greeting.txt'), 'changed outside')
    writeFileSync(join(folder, 'outside.md'), '# new')
    await row('/outside.md').waitFor({ timeout: 20_000 })
    await until('the tab to show the new text', async () => (await editor.textContent()) === 'changed outside', 20_000)
  })

  await run.step('an edit made while the executable is stopped is on disk after the restart and reconnect', async () => {
    await host.stop()
    await waitState('offline', 30_000)
    await editor.click()
    await page.keyboard.press('End')
    await page.keyboard.type(' while away')
    await until('the edit in the cache', async () => (await page.evaluate(() => window.__ws.cached('/src/greeting.txt'))) === 'changed outside while away', 10_000)
    assert.deepEqual((await page.evaluate(() => window.__ws.unsynced())).map((entry) => entry.path), ['/src/greeting.txt'])
    assert.equal(onDisk('src/greeting.txt'), 'changed outside')
    await host.start()
    await page.locator('[data-action="reconnect"]').click()
    await waitState('ready')
    assert.equal(onDisk('src/greeting.txt'), 'changed outside while away')
    assert.deepEqual(await page.evaluate(() => window.__ws.unsynced()), [])
  })

  assert.deepEqual(dialogs, [])
  assert.deepEqual(errors, [])
})

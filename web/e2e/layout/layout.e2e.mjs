// The chat page with the workspace panel open, in Chromium at the usual window widths: the
// conversation keeps a usable composer, the separator resizes the panel by pointer and keys and
// the width is kept across a reload, and notices stay clear of the panel's title. The page's
// own application runs in a harness page (no host: the panel shows its connection banner).
//
//   node e2e/layout/layout.e2e.mjs
//
// QVX_CHROMIUM names the browser. Skips, status 0, when it is missing. Keeps a screenshot per
// width under build/test-artifacts/.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildHarness, launchChromium, missingChromium, Run, servePage, until, web } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))
const kInputMin = 360

await new Run('chat layout run').main(async (run) => {
  const missing = missingChromium()
  if (missing) run.skip(missing)
  const served = await servePage(await buildHarness(join(here, 'harness'), join(run.scratch, 'page')))
  run.defer(served.close)
  const browser = await launchChromium()
  run.defer(() => browser.close())
  mkdirSync(artifacts, { recursive: true })

  const rect = (page, selector) =>
    page.evaluate((s) => {
      const r = document.querySelector(s)?.getBoundingClientRect()
      return r ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width } : null
    }, selector)
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom

  async function openPanel(width) {
    const page = await browser.newPage({ viewport: { width, height: 800 } })
    const errors = []
    page.on('pageerror', (error) => errors.push(String(error)))
    await page.goto(`${served.origin}/index.html`)
    await page.waitForSelector('[data-view="chat"]')
    await page.evaluate(() => window.__layout.open({ pname: 'agent:layout', title: 'CodeBody 项目', agentSession: 'layout' }))
    await page.waitForSelector('[data-testid="chat-code-panel"] .qvx-chat-code__head')
    return { page, errors }
  }

  for (const width of [1024, 1280, 1920]) {
    await run.step(`${width} px: the composer keeps ${kInputMin} px beside the panel and a notice keeps off its title and the chat's toolbar`, async () => {
      const { page, errors } = await openPanel(width)
      await page.screenshot({ path: join(artifacts, `chat-panel-${width}.png`) })
      const input = await rect(page, '[data-testid="composer"]')
      const panel = await rect(page, '[data-testid="chat-code-panel"]')
      assert.ok(input.width >= kInputMin, `the input is ${input.width} px wide`)
      assert.ok(input.right <= panel.left, `the input (${JSON.stringify(input)}) lies beside the panel (${JSON.stringify(panel)})`)
      assert.ok(panel.width >= 340, `the panel is ${panel.width} px wide`)
      await page.evaluate(() => window.__layout.toast('项目启动成功 您可以正常使用开发环境啦!'))
      const toast = page.locator('[data-testid="toast"]')
      await toast.waitFor()
      const title = await rect(page, '.qvx-chat-code__head')
      const shown = await toast.boundingBox().then((b) => ({ left: b.x, right: b.x + b.width, top: b.y, bottom: b.y + b.height }))
      assert.ok(!overlaps(shown, title), 'the notice covers the panel title')
      assert.ok(!overlaps(shown, await rect(page, '.qvx-chat-toolbar')), 'the notice covers the chat toolbar')
      
      assert.deepEqual(errors, [])
      await page.close()
    })
  }

  await run.step('the separator resizes by pointer and keys, within bounds, and the width is kept', async () => {
    const { page, errors } = await openPanel(1280)
    const separator = page.locator('[data-testid="chat-split"]')
    const panelWidth = async () => (await rect(page, '[data-testid="chat-code-panel"]')).width
    const before = await panelWidth()
    const box = await separator.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + 200)
    await page.mouse.down()
    await page.mouse.move(box.x + box.width / 2 + 100, box.y + 200, { steps: 5 })
    await page.mouse.up()
    await until('the panel to narrow', async () => Math.abs((await panelWidth()) - (before - 100)) <= 1, 5_000)
    await separator.focus()
    await page.keyboard.press('ArrowLeft')
    assert.equal(Math.round(await panelWidth()), Math.round(before - 80))
    await page.keyboard.press('End')
    assert.equal(Math.round(await panelWidth()), 340)
    await page.keyboard.press('Home')
    const widest = await panelWidth()
    assert.ok((await rect(page, '[data-testid="composer"]')).width >= kInputMin, 'the composer at the widest panel')
    await page.keyboard.press('ArrowRight')
    assert.equal(Math.round(await panelWidth()), Math.round(widest - 20))
    await page.reload()
    await page.waitForSelector('[data-view="chat"]')
    await page.evaluate(() => window.__layout.open({ pname: 'agent:layout', title: 'CodeBody 项目', agentSession: 'layout' }))
    await page.waitForSelector('[data-testid="chat-code-panel"]')
    assert.equal(Math.round(await panelWidth()), Math.round(widest - 20))
    assert.deepEqual(errors, [])
    await page.close()
  })

  await run.step('a window too narrow for both: the folded session list opens as a drawer; the panel covers the chat where both do not fit', async () => {
    const { page, errors } = await openPanel(1024)
    assert.equal(await page.locator('.qvx-chat-sidebar').isVisible(), false)
    await page.locator('[data-action="toggle-sessions"]').click()
    assert.equal(await page.locator('.qvx-chat-sidebar').isVisible(), true)
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('.qvx-chat-sidebar').isVisible(), false)
    await page.locator('[data-action="toggle-sessions"]').click()
    await page.locator('[data-testid="drawer-backdrop"]').click({ position: { x: 500, y: 300 } })
    assert.equal(await page.locator('.qvx-chat-sidebar').isVisible(), false)
    await page.setViewportSize({ width: 800, height: 800 })
    await until('the panel to cover the chat', async () => (await page.locator('.qvx-chat-code.is-overlay').count()) === 1, 5_000)
    assert.equal(await page.locator('[data-testid="chat-split"]').count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })
})

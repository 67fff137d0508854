// The page's layout in Chromium at the usual window widths.
//
// First the page's own application in a harness page (no host: the workspace panel shows its
// connection banner): the composer keeps its room beside the panel, the separator resizes the
// panel by pointer and keys and the width is kept across a reload, the session list folds into
// a drawer.
//
// Then the page as the hosted site against the real executable's bridge and the development
// service: a signed-in chat with a reply and a local agent's workspace panel open, at 1024,
// 1280 and 1920 px. Every control of the chat's toolbar stays on one line, the panel names its
// project once, the editor's empty state is shown whole, "控制 Chrome" sits in the workspace bar's
// row, and notices (the panel's own "项目启动成功" among them) appear in the chat's notice lane,
// where they cover no message. Then the signed-in address, the plugin hub's installed card and
// the left menu on the MCP editor.
//
//   node e2e/layout/layout.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when Chromium is missing; the steps with the executable are
// skipped when it (or Xvfb, D-Bus) is missing or port 17860 stays taken. Keeps screenshots under
// build/test-artifacts/.
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { basename, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import {
  buildHarness, chooseAgentFolder, Host, launchChromium, makeHome, missingChromium, missingExecutable, Run, servePage, until,
  waitForFreeBridgePort, web,
} from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))
const kInputMin = 360
const kWidths = [
  { width: 1024, height: 768 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
]

const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5

function rect(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s)?.getBoundingClientRect()
    return r ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height } : null
  }, selector)
}

/**
 * Records, in the page, where every notice is the moment it is shown (notices go away after a
 * few seconds, so they are measured as they appear): its box, whether it lies in the chat's
 * lane, and the boxes of the messages, the chat's toolbar and the panel at that moment.
 */
function recordNotices(page) {
  return page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect()
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
    }
    window.__notices = []
    const seen = new WeakSet()
    const look = () => {
      for (const toast of document.querySelectorAll('[data-testid="toast"]')) {
        if (seen.has(toast)) continue
        seen.add(toast)
        const scroller = document.querySelector('[data-testid="messages"]')
        const view = scroller ? box(scroller) : null
        // What shows of each message: its box cut to the scrolled list's.
        const messages = [...document.querySelectorAll('[data-message]')]
          .map(box)
          .map((m) => (view ? { left: m.left, right: m.right, top: Math.max(m.top, view.top), bottom: Math.min(m.bottom, view.bottom) } : m))
          .filter((m) => m.bottom > m.top)
        const toolbar = document.querySelector('.qvx-chat-toolbar')
        const panel = document.querySelector('[data-testid="chat-code-panel"]')
        window.__notices.push({
          text: toast.querySelector('.qvx-toast-text')?.textContent ?? '',
          box: box(toast),
          inLane: toast.closest('[data-testid="notice-lane"]') !== null,
          messages,
          toolbar: toolbar ? box(toolbar) : null,
          panel: panel ? box(panel) : null,
        })
      }
    }
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true })
    look()
  })
}

/** The notice rule: in the lane, clear of every visible message, the toolbar and the panel. */
function checkNotice(notice) {
  assert.equal(notice.inLane, true, `the notice "${notice.text}" is not in the chat's notice lane`)
  for (const message of notice.messages) {
    assert.ok(!overlaps(notice.box, message), `the notice "${notice.text}" ${JSON.stringify(notice.box)} covers a message ${JSON.stringify(message)}`)
  }
  if (notice.toolbar) assert.ok(!overlaps(notice.box, notice.toolbar), `the notice "${notice.text}" covers the chat's toolbar`)
  if (notice.panel) assert.ok(!overlaps(notice.box, notice.panel), `the notice "${notice.text}" covers the workspace panel`)
}

/**
 * The chat's toolbar: each control (and each button of the mode switch) one line high, all on
 * one row, none pushed out of the toolbar, and no button's text cut.
 */
async function checkToolbar(page, width) {
  const found = await page.evaluate(() => {
    const toolbar = document.querySelector('.qvx-chat-toolbar')
    const line = (element) => {
      const style = getComputedStyle(element)
      const lineHeight = Number.parseFloat(style.lineHeight) || Number.parseFloat(style.fontSize) * 1.5
      const r = element.getBoundingClientRect()
      const padding = Number.parseFloat(style.paddingTop) + Number.parseFloat(style.paddingBottom)
      const border = Number.parseFloat(style.borderTopWidth) + Number.parseFloat(style.borderBottomWidth)
      return {
        name: element.dataset.action ?? element.dataset.mode ?? element.getAttribute('aria-label') ?? element.tagName.toLowerCase(),
        lines: Math.round((r.height - padding - border) / lineHeight),
        top: r.top,
        bottom: r.bottom,
        left: r.left,
        right: r.right,
        cut: element.tagName !== 'SELECT' && element.tagName !== 'H1' && element.scrollWidth > element.clientWidth + 1,
      }
    }
    const controls = [...toolbar.children].filter((element) => getComputedStyle(element).display !== 'none')
    const inner = [...toolbar.querySelectorAll('.qvx-segmented button')]
    const r = toolbar.getBoundingClientRect()
    return { toolbar: { left: r.left, right: r.right, scroll: toolbar.scrollWidth, client: toolbar.clientWidth }, items: [...controls, ...inner].map(line) }
  })
  const names = found.items.map((item) => item.name)
  for (const wanted of ['toggle-sessions', 'chat', 'agent', 'open-codebody', 'open-live', '模型']) {
    if (wanted === 'toggle-sessions' && width >= 1920) continue
    assert.ok(names.includes(wanted), `the toolbar at ${width} px lacks ${wanted}: ${names}`)
  }
  for (const item of found.items) {
    assert.ok(item.lines <= 1, `${item.name} takes ${item.lines} lines at ${width} px`)
    assert.equal(item.cut, false, `the text of ${item.name} is cut at ${width} px`)
    assert.ok(item.left >= found.toolbar.left - 0.5 && item.right <= found.toolbar.right + 0.5, `${item.name} lies outside the toolbar at ${width} px`)
  }
  const middles = found.items.map((item) => (item.top + item.bottom) / 2)
  assert.ok(Math.max(...middles) - Math.min(...middles) <= 2, `the toolbar's controls are not on one row at ${width} px: ${JSON.stringify(found.items)}`)
  assert.ok(found.toolbar.scroll <= found.toolbar.client, `the toolbar overflows at ${width} px`)
}

/**
 * Above the input: the "控制 Chrome" switch sits in the workspace bar's row, whose left edge the
 * MCP row shares, with room between the rows.
 */
async function checkComposerRows(page, width) {
  const bar = await rect(page, '[data-testid="agent-workspace-bar"]')
  const chrome = await rect(page, '[data-action="chrome-control"]')
  const mcp = await rect(page, '[data-action="choose-mcp"]')
  const segmented = await rect(page, '[data-testid="agent-workspace-bar"] .qvx-segmented')
  assert.ok(chrome.top >= bar.top - 0.5 && chrome.bottom <= bar.bottom + 0.5 && chrome.right <= bar.right + 0.5, `"控制 Chrome" ${JSON.stringify(chrome)} lies outside the workspace bar ${JSON.stringify(bar)} at ${width} px`)
  assert.ok(Math.abs(chrome.top + chrome.bottom - segmented.top - segmented.bottom) <= 2, `"控制 Chrome" is not on the bar's row at ${width} px`)
  assert.ok(Math.abs(mcp.left - bar.left) <= 0.5, `the MCP row starts at ${mcp.left}, the workspace bar at ${bar.left} (${width} px)`)
  assert.ok(mcp.top - bar.bottom >= 6, `the MCP row is ${mcp.top - bar.bottom} px under the workspace bar at ${width} px`)
}

/** The panel shows its project's title once, and the editor's empty state fits its area. */
async function checkPanel(page, title, width) {
  const shown = await page.evaluate((name) => {
    const panel = document.querySelector('[data-testid="chat-code-panel"]')
    const titles = [...panel.querySelectorAll('*')].filter(
      (element) => [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() === name),
    ).length
    const area = document.querySelector('[data-testid="no-file"]')?.parentElement?.getBoundingClientRect()
    const parts = [...document.querySelectorAll('[data-testid="no-file"] > *')].map((element) => {
      const r = element.getBoundingClientRect()
      return { text: element.textContent, left: r.left, right: r.right, cut: element.scrollWidth > element.clientWidth + 1 }
    })
    return { titles, area: area ? { left: area.left, right: area.right } : null, parts }
  }, title)
  assert.equal(shown.titles, 1, `the panel names "${title}" ${shown.titles} times at ${width} px`)
  assert.ok(shown.area && shown.parts.length > 0, 'the editor shows its empty state')
  for (const part of shown.parts) {
    assert.equal(part.cut, false, `"${part.text}" is cut at ${width} px`)
    assert.ok(part.left >= shown.area.left - 0.5 && part.right <= shown.area.right + 0.5, `"${part.text}" runs out of the editor at ${width} px`)
  }
}

await new Run('page layout run').main(async (run) => {
  const missing = missingChromium()
  if (missing) run.skip(missing)
  const served = await servePage(await buildHarness(join(here, 'harness'), join(run.scratch, 'page')))
  run.defer(served.close)
  const browser = await launchChromium()
  run.defer(() => browser.close())
  mkdirSync(artifacts, { recursive: true })

  async function openPanel(width, height = 800) {
    const page = await browser.newPage({ viewport: { width, height } })
    const errors = []
    page.on('pageerror', (error) => errors.push(String(error)))
    await page.goto(`${served.origin}/index.html`)
    await page.waitForSelector('[data-view="chat"]')
    await page.evaluate(() => window.__layout.open({ pname: 'agent:layout', title: 'CodeBody 项目', agentSession: 'layout' }))
    await page.waitForSelector('[data-testid="chat-code-panel"] [data-testid="codebody"]')
    return { page, errors }
  }

  for (const { width, height } of kWidths) {
    await run.step(`${width} px, no host: the composer keeps ${kInputMin} px beside the panel; a notice shows in the lane, clear of the panel`, async () => {
      const { page, errors } = await openPanel(width, height)
      await page.screenshot({ path: join(artifacts, `chat-panel-${width}.png`) })
      const input = await rect(page, '[data-testid="composer"]')
      const panel = await rect(page, '[data-testid="chat-code-panel"]')
      assert.ok(input.width >= kInputMin, `the input is ${input.width} px wide`)
      assert.ok(input.right <= panel.left, `the input (${JSON.stringify(input)}) lies beside the panel (${JSON.stringify(panel)})`)
      assert.ok(panel.width >= 340, `the panel is ${panel.width} px wide`)
      await checkPanel(page, 'CodeBody 项目', width)
      // The connection banner says "连接失败" once, not as its title and again as its text.
      const banner = await page.locator('[data-testid="codebody-banner"]').innerText()
      assert.equal(banner.split('连接失败').length - 1, 1, banner)
      await recordNotices(page)
      await page.evaluate(() => window.__layout.toast('项目启动成功 您可以正常使用开发环境啦!'))
      await page.locator('[data-testid="notice-lane"] [data-testid="toast"]').waitFor()
      const [notice] = await page.evaluate(() => window.__notices)
      checkNotice(notice)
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

  await run.step('a window too narrow for both: the folded session list opens as a drawer; the panel covers the chat where both do not fit, and notices go to the bottom', async () => {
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
    await page.evaluate(() => window.__layout.toast('项目启动成功 您可以正常使用开发环境啦!'))
    const toast = page.locator('[data-testid="toast"]')
    await toast.waitFor()
    assert.equal(await page.locator('[data-testid="notice-lane"] [data-testid="toast"]').count(), 0)
    const shown = await toast.boundingBox()
    assert.ok(shown.y + shown.height >= 800 - 40, `the notice sits at ${JSON.stringify(shown)}, not at the bottom`)
    assert.deepEqual(errors, [])
    await page.close()
  })

  // The hosted site against the real executable and the development service.
  const hostMissing = missingExecutable()
  const kHostSteps = 'the hosted site against the executable'
  if (hostMissing) return run.skipStep(kHostSteps, hostMissing)
  if (!(await waitForFreeBridgePort())) return run.skipStep(kHostSteps, 'port 17860 is taken by another process')
  const home = makeHome(run.scratch)
  const host = new Host(home.env)
  run.defer(() => host.stop())
  const site = join(run.scratch, 'site')
  await build({ root: web, configFile: join(web, 'vite.config.ts'), logLevel: 'warn', build: { outDir: site, emptyOutDir: true } })
  const service = await startDevService({ site })
  run.defer(() => service.close())
  await host.start()

  const folder = join(run.scratch, 'layout-work')
  mkdirSync(join(folder, 'src'), { recursive: true })
  writeFileSync(join(folder, 'README.md'), '# layout\n')
  writeFileSync(join(folder, 'src/main.js'), 'console.log("layout")\n')
  const context = await browser.newContext({ viewport: kWidths[0], locale: 'zh-CN' })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url })
  await context.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))

  await run.step('the hosted site: sign in, a reply, then a local agent chat opens its workspace panel on a chosen folder', async () => {
    await page.goto(`${service.url}/#/`)
    await page.locator('[data-action="open-sign-in"]').click()
    await page.locator('[data-testid="sign-in"] input[name="email"]').fill('layout.check.with.a.long.address@example.test')
    await page.locator('[data-action="send-code"]').click()
    await page.locator('[data-testid="sign-in"] input[name="code"]').fill('123456')
    await page.locator('[data-action="sign-in"]').click()
    await page.locator('[data-testid="signed-in-user"]').waitFor({ state: 'attached' })
    await page.locator('.qvx-chat-model').waitFor({ timeout: 30_000 })
    await page.locator('[data-testid="composer"]').fill('你好')
    await page.keyboard.press('Enter')
    await until('the reply', async () => (await page.locator('[data-role="assistant"]').last().textContent()).includes('Done.'), 60_000)
    await page.locator('[data-mode="agent"]').click()
    await page.locator('[data-environment="local"]').click()
    await recordNotices(page)
    await page.locator('[data-action="open-codebody"]').click()
    const picker = page.locator('.qvx-modal:has([data-testid="agent-directory-picker"])')
    await picker.waitFor({ timeout: 30_000 })
    await chooseAgentFolder(picker, folder)
    await page.locator('[data-testid="chat-code-panel"] [data-testid="file-tree"] [data-path="/README.md"]').waitFor({ timeout: 60_000 })
    await until('the panel\'s start notice', async () => (await page.evaluate(() => window.__notices)).some((n) => n.text.startsWith('项目启动成功')), 60_000)
  })

  await run.step('1024 px: the panel\'s start notice lies in the lane and covers no message', async () => {
    const notice = (await page.evaluate(() => window.__notices)).find((n) => n.text.startsWith('项目启动成功'))
    // The list keeps its end in view as the panel narrows it: the reply at least is on screen.
    assert.ok(notice.messages.length >= 1, `the messages on screen: ${JSON.stringify(notice.messages)}`)
    checkNotice(notice)
  })

  for (const { width, height } of kWidths) {
    await run.step(`${width} px beside the open panel: the toolbar's controls on one line, the panel's title once, the editor's empty state whole, a notice covering no message`, async () => {
      await page.setViewportSize({ width, height })
      await until('the layout to follow the width', async () => (await rect(page, '[data-testid="chat-code-panel"]')).right <= width + 0.5, 5_000)
      await page.locator('[data-testid="toast"]').first().waitFor({ state: 'detached', timeout: 30_000 }).catch(() => {})
      await page.screenshot({ path: join(artifacts, `chat-agent-panel-${width}.png`) })
      await checkToolbar(page, width)
      await checkPanel(page, basename(folder), width)
      await checkComposerRows(page, width)
      await recordNotices(page)
      await page.locator('[data-role="assistant"]').last().hover()
      await page.locator('[data-role="assistant"] [data-action="copy-message"]').last().click()
      await until('the notice', async () => (await page.evaluate(() => window.__notices.length)) > 0, 10_000)
      checkNotice((await page.evaluate(() => window.__notices))[0])
    })
  }

  await run.step('the signed-in address is cut with an ellipsis', async () => {
    const toggle = page.locator('[data-action="toggle-sessions"]')
    if ((await toggle.count()) > 0) await toggle.click()
    const user = page.locator('[data-testid="signed-in-user"]')
    await user.waitFor()
    const shown = await user.evaluate((element) => ({
      overflow: getComputedStyle(element).textOverflow,
      cut: element.scrollWidth > element.clientWidth,
      inside: element.getBoundingClientRect().right <= element.parentElement.getBoundingClientRect().right + 0.5,
    }))
    assert.deepEqual(shown, { overflow: 'ellipsis', cut: true, inside: true })
    await page.keyboard.press('Escape')
  })

  await run.step('the plugin hub at 1024 px: an installed card keeps its buttons on one line, names its type as the chooser does and cuts a long description behind "更多"', async () => {
    await page.setViewportSize(kWidths[0])
    const desc = ['## Filesystem', '', 'Reads and writes files **inside** the folders you allow.', '', ...Array.from({ length: 12 }, (_, i) => `- tool ${i + 1}: does step ${i + 1} of the work`), '', 'See https://example.test/docs for more.'].join('\n')
    await page.evaluate((description) => {
      const record = { id: 'local-mcp:layout', user_id: null, status: 1, icon_id: null, type: 'local', label: 'Filesystem tools with a rather long name for the card', command: 'npx -y fs-server', desc: description, auth_type: 'none', tools: [{ name: 'read' }, { name: 'write' }] }
      localStorage.setItem('app_mcp', JSON.stringify({ list: [record] }))
    }, desc)
    await page.goto(`${service.url}/#/mcp?tab=installed`)
    await page.reload()
    const card = page.locator('[data-testid="mcp-list"] li[data-id="local-mcp:layout"]')
    await card.waitFor()
    await page.screenshot({ path: join(artifacts, 'mcp-installed-1024.png') })
    const buttons = await card.locator('.qvx-mcp-hub-actions button').evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect()).map((r) => ({ top: r.top, height: r.height })))
    assert.deepEqual(buttons.length, 3)
    for (const button of buttons) assert.ok(button.height <= 36 && Math.abs(button.top - buttons[0].top) < 1, `the card's buttons: ${JSON.stringify(buttons)}`)
    assert.match(await card.locator('[data-testid="mcp-kind"]').textContent(), /^本地 · 2 个工具$/)
    const body = card.locator('[data-testid="mcp-desc"]')
    const clamped = await body.evaluate((element) => ({ height: element.clientHeight, full: element.scrollHeight, heading: element.querySelector('h2')?.textContent }))
    assert.equal(clamped.heading, 'Filesystem')
    assert.ok(clamped.height < clamped.full && clamped.height <= 80, `the description is ${clamped.height} of ${clamped.full} px`)
    await card.locator('[data-action="toggle-desc"]').click()
    assert.equal(await card.locator('[data-action="toggle-desc"]').textContent(), '收起')
    assert.equal(await body.evaluate((element) => element.scrollHeight <= element.clientHeight + 1), true)
  })

  await run.step('the MCP editor keeps "MCP 服务" current in the left menu', async () => {
    await page.locator('[data-action="add-mcp"]').click()
    await page.locator('[data-testid="mcp-editor"]').waitFor()
    const current = await page.locator('.qvx-nav [aria-current="page"]').allTextContents()
    assert.deepEqual(current.map((text) => text.trim()), ['MCP 服务'])
  })

  assert.deepEqual(errors, [])
})

// What a person sees in a short or wide window: the page as the hosted site in Chromium against
// the real executable's bridge and the development service (scenario "tool-approval").
//
//  - the MCP screen's form dialog (插件市场 → Weather → 安装, and 配置 of the installed server)
//    at 1024 and 1920 px: every field lies inside the dialog, which does not scroll sideways,
//    and its title keeps the dialog's padding;
//  - at 1024×768, with history above, the reply asking for a tool call stays in the visible
//    message area when the approval card opens under it;
//  - at 1024×768 opening the live panel (实时对话) keeps the last message's end in view;
//  - "全屏" of the chat's workspace panel makes it fill the chat's area; "退出全屏" and Escape
//    bring it back to its width beside the chat;
//  - at 1024×768, in a new chat of the 对话 mode, opening the live panel keeps the last reply's
//    end in view there too (Chromium moves that list by a pixel or two as it gets shorter, and
//    reports the scroll before the resize).
//
//   node e2e/fit/fit.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when either (or Xvfb, D-Bus) is missing or port 17860 stays
// taken. Keeps screenshots under build/test-artifacts/.
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { buildPage, chooseAgentFolder, launchChromium, prepareHost, Run, until, web } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'

const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))

/** The boxes of the open MCP form dialog: the dialog, its title, and every field in it. */
function dialogBoxes(page) {
  return page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect()
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
    }
    const form = document.querySelector('[data-testid="mcp-config-dialog"]')
    const dialog = form.closest('.qvx-modal')
    return {
      dialog: box(dialog),
      sideways: dialog.scrollWidth - dialog.clientWidth,
      scrolled: dialog.scrollLeft,
      title: box(form.querySelector('h2')),
      fields: [...dialog.querySelectorAll('input, select, textarea, label, button')].map((element) => ({
        name: element.dataset.action ?? element.id ?? element.tagName,
        ...box(element),
      })),
    }
  })
}

function checkDialog(found, where) {
  assert.ok(found.fields.length >= 3, `${where}: the dialog shows ${JSON.stringify(found.fields)}`)
  assert.equal(found.sideways, 0, `${where}: the dialog scrolls sideways by ${found.sideways} px`)
  assert.equal(found.scrolled, 0, `${where}: the dialog is scrolled sideways by ${found.scrolled} px`)
  for (const field of found.fields) {
    assert.ok(
      field.left >= found.dialog.left - 0.5 && field.right <= found.dialog.right + 0.5,
      `${where}: ${field.name} ${JSON.stringify(field)} lies past the dialog's edge ${JSON.stringify(found.dialog)}`,
    )
  }
  assert.ok(found.title.left - found.dialog.left >= 16, `${where}: the title sits ${found.title.left - found.dialog.left} px from the dialog's left edge`)
}

/**
 * How `selector`'s element (the last one) lies in the visible message area: the part of its box
 * above and below what the list shows.
 */
function inMessages(page, selector) {
  return page.evaluate((s) => {
    const list = document.querySelector('[data-testid="messages"]').getBoundingClientRect()
    const all = document.querySelectorAll(s)
    const element = all[all.length - 1]
    if (!element) return null
    const r = element.getBoundingClientRect()
    return { above: Math.max(0, list.top - r.top), below: Math.max(0, r.bottom - list.bottom), height: r.height, list: list.height }
  }, selector)
}

await new Run('page fit run').main(async (run) => {
  const { host } = await prepareHost(run)
  mkdirSync(artifacts, { recursive: true })
  const site = await buildPage(join(run.scratch, 'site'))
  const service = await startDevService({ site, scenario: 'tool-approval' })
  run.defer(() => service.close())
  await host.start()
  const browser = await launchChromium()
  run.defer(() => browser.close())
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, locale: 'zh-CN' })
  await context.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))
  const folder = join(run.scratch, 'work')
  mkdirSync(folder, { recursive: true })
  writeFileSync(join(folder, 'README.md'), '# fit\n')
  const nav = (title) => page.locator('.qvx-nav-link', { hasText: title })
  const idle = async () => (await page.locator('[data-action="send"]').count()) === 1

  async function send(text) {
    const before = await page.locator('[data-role="assistant"]').count()
    await page.locator('[data-testid="composer"]').fill(text)
    await page.keyboard.press('Enter')
    return before
  }

  await run.step('sign in', async () => {
    await page.goto(`${service.url}/#/`)
    await page.locator('[data-action="open-sign-in"]').click()
    await page.locator('[data-testid="sign-in"] input[name="email"]').fill('fit@example.test')
    await page.locator('[data-action="send-code"]').click()
    await page.locator('[data-testid="sign-in"] input[name="code"]').fill('123456')
    await page.locator('[data-action="sign-in"]').click()
    await page.locator('[data-testid="signed-in-user"]').waitFor()
  })

  // The checks below are independent: a failing one is reported and the next still runs.
  const independent = async (name, body) => run.step(name, body).catch(async () => {
    await page.keyboard.press('Escape').catch(() => {})
  })

  for (const viewport of [{ width: 1024, height: 768 }, { width: 1920, height: 1080 }]) {
    await independent(`${viewport.width} px: the MCP install and configure dialogs keep every field inside, with no sideways scroll`, async () => {
      await page.setViewportSize(viewport)
      await nav('MCP 服务').click()
      await page.locator('[data-testid="mcp-hub"] [data-tab="system"]').click()
      const weather = page.locator('[data-testid="mcp-list"] li', { hasText: 'Weather' })
      await weather.locator('[data-action="install"]').click()
      const dialog = page.locator('[data-testid="mcp-config-dialog"]')
      await dialog.waitFor()
      await page.screenshot({ path: join(artifacts, `mcp-install-dialog-${viewport.width}.png`) })
      checkDialog(await dialogBoxes(page), `安装 at ${viewport.width} px`)
      // A refused key: the dialog shows the service's answer, still within its edges.
      await dialog.locator('input[type="password"]').fill('a-wrong-key')
      await page.locator('[data-action="save-config"]').click()
      await dialog.locator('[role="alert"]').first().waitFor()
      checkDialog(await dialogBoxes(page), `安装 with its error at ${viewport.width} px`)
      await dialog.locator('input[type="password"]').fill('good-key')
      await page.locator('[data-action="save-config"]').click()
      await dialog.waitFor({ state: 'detached' })

      await page.locator('[data-testid="mcp-hub"] [data-tab="installed"]').click()
      await page.locator('[data-testid="mcp-list"] li', { hasText: 'Weather' }).locator('[data-action="configure"]').click()
      await dialog.waitFor()
      checkDialog(await dialogBoxes(page), `配置 at ${viewport.width} px`)
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
    })
    // Not installed again for the next width.
    const installed = page.locator('[data-testid="mcp-list"] li', { hasText: 'Weather' }).locator('[data-action="remove"]')
    if ((await page.locator('[data-testid="mcp-hub"] [data-tab="installed"][aria-selected="true"]').count()) === 0) {
      await page.locator('[data-testid="mcp-hub"] [data-tab="installed"]').click()
    }
    if ((await installed.count()) > 0) await installed.click()
  }

  await run.step('a local agent chat with history above', async () => {
    await page.setViewportSize({ width: 1024, height: 768 })
    await nav('对话').click()
    await page.locator('[data-mode="agent"]').click()
    await page.locator('[data-environment="local"]').click()
    for (let turn = 1; turn <= 6; turn++) {
      const before = await send(`turn ${turn}: ${'a longer line of history that wraps in the chat column. '.repeat(3)}`)
      if (turn === 1) {
        const picker = page.locator('.qvx-modal:has([data-testid="agent-directory-picker"])')
        await picker.waitFor({ timeout: 20_000 })
        // Another dialog on the same frame: it keeps to its width too.
        const sideways = await picker.evaluate((element) => ({ scroll: element.scrollWidth - element.clientWidth, left: element.scrollLeft }))
        assert.deepEqual(sideways, { scroll: 0, left: 0 }, 'the folder picker scrolls sideways')
        await chooseAgentFolder(picker, folder)
      }
      await until(`reply ${turn}`, async () => (await page.locator('[data-role="assistant"]').count()) > before && (await idle()), 60_000)
    }
  })

  await independent('1024×768: the reply that asks for a tool call stays in view above the approval card', async () => {
    await send('write a greeting')
    const permission = page.locator('[data-testid="tool-permission"]')
    await permission.waitFor({ timeout: 30_000 })
    const call = '[data-role="assistant"] [data-block="ai-tool-call"]'
    await page.locator(call).last().waitFor()
    // The card and the list settle within a frame or two.
    let shown
    await until('the asking message to be in view', async () => {
      shown = await inMessages(page, call)
      return shown !== null && shown.above === 0 && shown.below === 0
    }, 5_000).catch(() => {})
    await page.screenshot({ path: join(artifacts, 'approval-1024x768.png') })
    await permission.locator('[data-decision="deny"]').click()
    await until('the reply to finish', async () => (await page.locator('[data-role="assistant"]').last().textContent()).includes('Finished.') && (await idle()), 60_000)
    assert.ok(shown && shown.above === 0 && shown.below === 0, `the tool call the card asks about lies outside the message area: ${JSON.stringify(shown)}`)
  })

  /** Opens the live panel under the list and checks that the last message's end stays in view. */
  async function liveKeepsTheEnd(screenshot) {
    const last = '[data-role="assistant"]'
    await until('the end in view', async () => (await inMessages(page, last)).below === 0, 5_000)
    await page.locator('[data-action="open-live"]').click()
    await page.locator('[data-testid="live-panel"]').waitFor()
    let shown
    await until('the last message\'s end in view', async () => {
      shown = await inMessages(page, last)
      return shown.below === 0
    }, 5_000).catch(() => {})
    await page.screenshot({ path: join(artifacts, screenshot) })
    await page.locator('[data-action="live-end"]').click()
    await page.locator('[data-testid="live-panel"]').waitFor({ state: 'detached' })
    assert.equal(shown.below, 0, `the last message's end lies ${shown.below} px under the message area (${shown.list} px high)`)
  }

  await independent('1024×768: opening the live panel keeps the last message\'s end in view', async () => {
    await liveKeepsTheEnd('live-panel-1024x768.png')
  })

  await independent('"全屏" makes the workspace panel fill the chat\'s area; "退出全屏" and Escape bring it back', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.locator('[data-action="open-codebody"]').click()
    const panel = page.locator('[data-testid="chat-code-panel"]')
    await panel.locator('[data-testid="file-tree"] [data-path="/README.md"]').waitFor({ timeout: 60_000 })
    const chat = await page.locator('[data-view="chat"]').boundingBox()
    const beside = await panel.boundingBox()
    assert.ok(beside.width < chat.width - 200, `the panel beside the chat: ${JSON.stringify(beside)} of ${JSON.stringify(chat)}`)
    const button = panel.locator('[data-action="fullscreen"]')
    const fills = async () => {
      const now = await panel.boundingBox()
      return Math.abs(now.x - chat.x) <= 1 && Math.abs(now.width - chat.width) <= 1 && Math.abs(now.height - chat.height) <= 1
    }
    const back = async () => {
      const now = await panel.boundingBox()
      return Math.abs(now.x - beside.x) <= 1 && Math.abs(now.width - beside.width) <= 1
    }
    await button.click()
    await until('the panel to fill the chat', fills, 5_000).catch(() => {})
    await page.screenshot({ path: join(artifacts, 'panel-fullscreen-1280.png') })
    assert.ok(await fills(), `full screen: the panel ${JSON.stringify(await panel.boundingBox())}, the chat ${JSON.stringify(chat)}`)
    assert.equal((await button.textContent()).trim(), '退出全屏')
    await button.click()
    await until('the panel to come back', back, 5_000)
    assert.equal((await button.textContent()).trim(), '全屏')
    await button.click()
    await until('the panel to fill the chat again', fills, 5_000)
    await page.keyboard.press('Escape')
    await until('Escape to bring it back', back, 5_000)
    assert.equal((await button.textContent()).trim(), '全屏')
  })

  await independent('1024×768, a chat of the 对话 mode: opening the live panel keeps the last reply\'s end in view', async () => {
    await page.setViewportSize({ width: 1024, height: 768 })
    // The agent chat's workspace panel, left open by the step before, covers the chat list.
    const panel = page.locator('[data-testid="chat-code-panel"]')
    if ((await panel.count()) > 0) {
      await panel.locator('[data-action="close"]').first().click()
      await panel.waitFor({ state: 'detached' })
    }
    await page.locator('[data-action="new-chat"]').click()
    await page.locator('[data-mode="chat"]').click()
    for (let turn = 1; turn <= 4; turn++) {
      const before = await send(`chat ${turn}: ${'a longer line of history that wraps in the chat column. '.repeat(3)}`)
      await until(`reply ${turn}`, async () => (await page.locator('[data-role="assistant"]').count()) > before && (await idle()), 60_000)
    }
    await liveKeepsTheEnd('live-panel-chat-1024x768.png')
  })

  assert.deepEqual(errors, [])
})

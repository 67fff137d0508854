// The hosted site in a Chromium tab against the development service (tools/dev-service), with
// the executable running beside it: the sign-in dialog with a service that cannot be reached
// tells the user so in Chinese (the transport's words folded under 详情); two accounts on one
// browser each see only their own conversations, and signing out empties the screen; deleting a
// conversation asks first. Keeps screenshots under build/test-artifacts/.
//
//   node e2e/accounts/accounts.e2e.mjs
//
// Skips (status 0) like the other runs against the executable when it, Xvfb, D-Bus or Chromium
// is missing, or when port 17860 stays taken.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { buildPage, launchChromium, prepareHost, Run, servePage } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'
import { web } from '../lib/host.mjs'

const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))
const kUnreachable = '无法连接服务，请检查网络或服务地址'

await new Run('accounts').main(async (run) => {
  const { host } = await prepareHost(run)
  const service = await startDevService()
  run.defer(() => service.close())
  const served = await servePage(await buildPage(join(run.scratch, 'page')))
  run.defer(served.close)
  await host.start()
  const browser = await launchChromium()
  run.defer(() => browser.close())
  mkdirSync(artifacts, { recursive: true })

  async function openSite(serviceUrl, viewport = { width: 1280, height: 800 }) {
    const context = await browser.newContext({ viewport, locale: 'zh-CN' })
    run.defer(() => context.close())
    await context.addInitScript((url) => {
      if (url) localStorage.setItem('app_service_url', url)
      if (!localStorage.getItem('app_setting')) localStorage.setItem('app_setting', JSON.stringify({ data: { style: { language: 'zh-CN' } } }))
    }, serviceUrl)
    const page = await context.newPage()
    const errors = []
    page.on('pageerror', (error) => errors.push(String(error)))
    await page.goto(`${served.origin}/index.html#/`)
    await page.locator('[data-view="chat"]').waitFor()
    return { page, errors }
  }

  await run.step('an unreachable service: the sign-in dialog says so in Chinese and folds the transport text', async () => {
    // ".invalid" never resolves: the page meets the failure of an unset address or an offline machine.
    for (const viewport of [{ width: 1024, height: 768 }, { width: 1280, height: 800 }]) {
      const { page, errors } = await openSite('http://service.invalid/api/', viewport)
      await page.locator('[data-action="open-sign-in"]').click()
      const dialog = page.locator('[data-testid="sign-in"]')
      await dialog.locator('input[name="email"]').fill('offline@example.test')
      await dialog.locator('[data-action="send-code"]').click()
      const alert = dialog.locator('[role="alert"]')
      await alert.waitFor({ timeout: 30_000 })
      assert.equal(await alert.locator('.qvx-failure-text').textContent(), kUnreachable)
      const visible = await dialog.innerText()
      assert.ok(!/Network Error|resolve|Failed to fetch/i.test(visible), visible)
      assert.equal(await alert.locator('details').evaluate((element) => element.open), false)
      await alert.locator('summary').click()
      assert.ok((await alert.locator('details code').textContent()).length > 0)
      // Nothing of the dialog spills past its frame.
      const boxes = await dialog.evaluate((form) => {
        const frame = form.getBoundingClientRect()
        return [...form.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > frame.right + 1).map((e) => e.className)
      })
      assert.deepEqual(boxes.filter((name) => !String(name).includes('qvx-sign-in-close')), [])
      await page.screenshot({ path: join(artifacts, `sign-in-unreachable-${viewport.width}.png`) })
      assert.deepEqual(errors, [])
    }
  })

  const { page, errors } = await openSite(service.apiBase)
  const titles = () => page.locator('[data-testid="sessions"] .qvx-chat-session-title').allTextContents()

  async function signIn(email) {
    await page.locator('[data-action="open-sign-in"]').click()
    const dialog = page.locator('[data-testid="sign-in"]')
    await dialog.locator('input[name="email"]').fill(email)
    await dialog.locator('input[name="code"]').fill('123456')
    await dialog.locator('[data-action="sign-in"]').click()
    await page.locator('[data-testid="signed-in-user"]', { hasText: email }).waitFor()
  }

  async function send(text) {
    await page.locator('[data-testid="composer"]').fill(text)
    await page.keyboard.press('Enter')
    await page.locator('[data-role="assistant"]', { hasText: 'Done.' }).last().waitFor({ timeout: 30_000 })
    await page.locator('[data-action="send"]').waitFor()
  }

  await run.step('two accounts: the second sees none of the first conversations, and the first sees its own again', async () => {
    await signIn('first@example.test')
    await send('first account secret')
    await send('first account follow-up')
    assert.deepEqual(await titles(), ['first account secret'])

    await page.locator('[data-testid="composer"]').fill('unsent words of the first account')
    await page.locator('[data-action="sign-out"]').click()
    await page.locator('[data-testid="sessions"] li').first().waitFor({ state: 'detached' })
    assert.equal(await page.locator('[data-message]').count(), 0)
    assert.equal(await page.locator('[data-testid="composer"]').inputValue(), '')
    assert.ok(!(await page.locator('[data-view="chat"]').innerText()).includes('first account'))

    await signIn('second@example.test')
    await page.locator('[data-testid="signed-in-user"]').waitFor()
    assert.deepEqual(await titles(), [])
    assert.ok(!(await page.locator('[data-view="chat"]').innerText()).includes('first account'))
    await send('second account note')
    assert.deepEqual(await titles(), ['second account note'])
    // A reload keeps the second account's view.
    await page.reload()
    await page.locator('[data-testid="sessions"] li', { hasText: 'second account note' }).waitFor()
    assert.deepEqual(await titles(), ['second account note'])

    await page.locator('[data-action="sign-out"]').click()
    await signIn('first@example.test')
    await page.locator('[data-testid="sessions"] li', { hasText: 'first account secret' }).waitFor()
    assert.deepEqual(await titles(), ['first account secret'])
    await page.locator('[data-role="assistant"]', { hasText: 'Done.' }).first().waitFor()
    assert.equal(await page.locator('[data-role="user"]').count(), 2)
    await page.screenshot({ path: join(artifacts, 'accounts-first-again.png') })
  })

  await run.step('deleting a conversation asks first; 取消 keeps it, 删除 removes it', async () => {
    await page.setViewportSize({ width: 1024, height: 768 })
    const row = page.locator('[data-testid="sessions"] li', { hasText: 'first account secret' })
    await row.hover()
    await row.locator('[data-action="delete-session"]').click()
    const confirm = row.locator('[data-action="confirm-delete-session"]')
    await confirm.waitFor()
    assert.equal(await confirm.evaluate((button) => document.activeElement === button), true)
    await page.screenshot({ path: join(artifacts, 'delete-session-question-1024.png') })
    await row.locator('[data-action="cancel-delete-session"]').click()
    assert.deepEqual(await titles(), ['first account secret'])
    await row.hover()
    await row.locator('[data-action="delete-session"]').click()
    await page.keyboard.press('Escape')
    await confirm.waitFor({ state: 'detached' })
    await row.hover()
    await row.locator('[data-action="delete-session"]').click()
    await confirm.click()
    await row.waitFor({ state: 'detached' })
    assert.deepEqual(await titles(), [])
    assert.deepEqual(errors, [])
  })
})

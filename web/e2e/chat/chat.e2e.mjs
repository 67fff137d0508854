// The hosted site in a Chromium tab against the development service (tools/dev-service): sign
// in, send, watch the reply stream in, find it in IndexedDB, reload and see it again; blocks and
// markup of the reply stay inert; uploads retry; stop ends a reply, and so does a reload
// mid-reply. Keeps a screenshot of the streamed reply under build/test-artifacts/.
//   node e2e/chat/chat.e2e.mjs [dist]   (after npm run build)
import assert from 'node:assert/strict'
import { existsSync, mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { kBridgePort, launchChromium, missingChromium, portOpen, Run, storedRecords as storedTabRecords, until } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'

const web = fileURLToPath(new URL('../..', import.meta.url))
const dist = resolve(process.argv[2] ?? join(web, 'dist'))
const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))

const run = new Run('chat')
await run.main(async () => {
  const missing = missingChromium() ?? (existsSync(join(dist, 'index.html')) ? undefined : `no built page in ${dist} (npm run build)`)
  if (missing) run.skip(missing)
  const service = await startDevService({ site: dist })
  run.defer(() => service.close())
  const browser = await launchChromium()
  run.defer(() => browser.close())
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: 'zh-CN' })
  await context.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))

  const assistant = page.locator('[data-role="assistant"]').last()
  const storedRecords = () => storedTabRecords(page)
  const lastStoredReply = async () => (await storedRecords()).chats.sort((a, b) => (a.id < b.id ? -1 : 1)).at(-1)

  await run.step('the hosted site opens on the chat without a signed-in user', async () => {
    await page.goto(`${service.url}/#/`)
    await page.locator('[data-view="chat"]').waitFor()
    await page.locator('[data-action="open-sign-in"]').waitFor()
  })

  await run.step('sending while signed out opens the sign-in dialog and keeps the draft', async () => {
    await page.locator('[data-testid="composer"]').fill('hello there')
    await page.keyboard.press('Enter')
    await page.locator('[data-testid="sign-in"]').waitFor()
    assert.equal(await page.locator('[data-testid="composer"]').inputValue(), 'hello there')
    assert.equal(service.requestsTo('chat/message/send').length, 0)
  })

  await run.step('a wrong code is refused with the service text; the right one signs in with the device fields', async () => {
    await page.locator('[data-testid="sign-in"] input[name="email"]').fill('tester@example.test')
    await page.locator('[data-action="send-code"]').click()
    await page.locator('[data-testid="sign-in"] input[name="code"]').fill('000000')
    await page.locator('[data-action="sign-in"]').click()
    await page.locator('.qvx-sign-in-error', { hasText: '验证码错误' }).waitFor()
    await page.locator('[data-testid="sign-in"] input[name="code"]').fill('123456')
    await page.locator('[data-action="sign-in"]').click()
    await page.locator('[data-testid="signed-in-user"]', { hasText: 'tester@example.test' }).waitFor()
    assert.equal(await page.locator('[data-testid="sign-in"]').count(), 0)
    const login = service.requestsTo('user/login/email').at(-1).body
    assert.match(login.deviceId, /^WEB_[0-9A-F-]{36}$/)
    assert.equal(login.pushRegisterId, null)
  })

  await run.step('the reply streams in progressively, is rendered as markdown with blocks, and is stored', async () => {
    await page.evaluate(() => {
      window.__lengths = []
      const observer = new MutationObserver(() => {
        const replies = document.querySelectorAll('[data-role="assistant"] .qvx-reply')
        const last = replies[replies.length - 1]
        if (last) window.__lengths.push(last.textContent.length)
      })
      observer.observe(document.querySelector('[data-testid="messages"]'), { subtree: true, childList: true, characterData: true })
    })
    await page.locator('[data-action="send"]').click()
    await page.locator('[data-action="stop"]').waitFor()
    await page.locator('[data-action="send"]').waitFor({ timeout: 20_000 })
    const lengths = await page.evaluate(() => [...new Set(window.__lengths)])
    assert.ok(lengths.length >= 5, `the reply grew in ${lengths.length} steps`)
    await assistant.locator('h2', { hasText: 'Reply' }).waitFor()
    assert.ok((await assistant.locator('.hljs-keyword').count()) > 0, 'code is highlighted')
    assert.equal(await assistant.locator('details[data-block="ai-think"]').count(), 1)
    assert.ok((await assistant.textContent()).includes('Done.'))

    const sent = service.requestsTo('chat/message/send')
    assert.equal(sent.length, 1)
    assert.deepEqual(sent[0].body.options, { version: 800 })
    assert.equal(sent[0].context.messages.at(-1).content, 'hello there')
    assert.equal(sent[0].headers.authorization, '[redacted]')

    await mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: join(artifacts, 'chat-streamed-reply.png') })

    const stored = await storedRecords()
    assert.equal(stored.sessions.length, 1)
    assert.equal(stored.sessions[0].title, 'hello there')
    const [question, answer] = stored.chats.sort((a, b) => (a.id < b.id ? -1 : 1))
    assert.equal(question.inversion, true)
    assert.equal(answer.inversion, false)
    assert.equal(answer.is_loading, false)
    assert.ok(answer.text.endsWith('Done.'))
    assert.equal(answer.session_id, stored.sessions[0].id)
  })

  await run.step('after a reload the session and its reply are shown again', async () => {
    await page.reload()
    await page.locator('[data-testid="sessions"] li', { hasText: 'hello there' }).waitFor()
    await assistant.locator('h2', { hasText: 'Reply' }).waitFor()
    assert.equal(await page.locator('[data-role="user"]').count(), 1)
  })

  await run.step('a code block and a whole reply can be copied', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url })
    await assistant.locator('.qvx-code').hover()
    await assistant.locator('[data-copy-code]').click()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'const greeting = (name) => `Hello, ${name}`\nconsole.log(greeting("world"))\n')
    await assistant.hover()
    await assistant.locator('[data-action="copy-message"]').click()
    assert.ok((await page.evaluate(() => navigator.clipboard.readText())).startsWith('<ai-think>'))
  })

  await run.step('markup in a reply stays inert: no element from the model, no handler runs', async () => {
    await service.useScenario('blocks')
    await page.locator('[data-testid="composer"]').fill('show me blocks')
    await page.keyboard.press('Enter')
    await page.locator('[data-action="stop"]').waitFor()
    await page.locator('[data-action="send"]').waitFor({ timeout: 20_000 })
    assert.equal(await page.evaluate(() => window.__qvxInjected), undefined)
    assert.equal(await assistant.locator('img').count(), 0)
    assert.ok((await assistant.textContent()).includes('<img src=x onerror="window.__qvxInjected=1">'))
    assert.equal(await assistant.locator('[data-block="boltArtifact"] .qvx-block-title').textContent(), 'Demo & more')
    assert.equal(await assistant.locator('[data-block="ai-tool-call"]').count(), 2)
    assert.equal(await assistant.locator('[data-block="ai-tool-call"]', { hasText: '无法识别的工具通知' }).count(), 2)
    const context = service.requestsTo('chat/message/send').at(-1).context
    assert.deepEqual(context.messages.map((m) => m.role), ['user', 'assistant', 'user'])
  })

  await run.step('Escape in the composer stops a running reply, which keeps what arrived', async () => {
    await service.useScenario({ chat: { delay: 100, chunk: 4, reply: () => ['a slow reply that takes a long while to arrive in full'] } })
    await page.locator('[data-testid="composer"]').fill('slowly')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => (document.querySelectorAll('[data-role="assistant"]').length >= 3 && document.querySelector('[data-role="assistant"]:last-of-type .qvx-reply')?.textContent.length) > 8)
    await page.locator('[data-testid="composer"]').press('Escape')
    await page.locator('[data-action="send"]').waitFor()
    const text = await assistant.locator('.qvx-reply').textContent()
    assert.ok(text.length > 0 && !text.includes('in full'), text)
    assert.equal(await assistant.getAttribute('class').then((c) => c.includes('is-error')), false)
  })

  await run.step('the stop button shows its hint under the pointer, and a click that stops the reply leaves none over "发送"', async () => {
    await service.useScenario({ chat: { delay: 100, chunk: 4, reply: () => ['another slow reply that takes a long while to arrive in full'] } })
    await page.locator('[data-testid="composer"]').fill('slowly, then stop with the mouse')
    await page.keyboard.press('Enter')
    const stop = page.locator('[data-action="stop"]')
    await stop.hover()
    const box = await stop.boundingBox()
    const pointer = [box.x + box.width / 2, box.y + box.height / 2]
    // The hint is the page's own drawing (the button's ::after), shown once the pointer rests.
    await page.waitForFunction(() => {
      const button = document.querySelector('[data-action="stop"]')
      const hint = button && getComputedStyle(button, '::after')
      return hint?.content === '"停止生成（Esc）"' && hint.visibility === 'visible' && hint.opacity === '1'
    })
    await stop.click()
    await page.locator('[data-action="send"]').waitFor()
    // Under the pointer, which has not moved: no element whose title a native tooltip would
    // keep showing, and no drawn hint naming the stop.
    const left = await page.evaluate(([x, y]) => {
      const titles = []
      for (let element = document.elementFromPoint(x, y); element; element = element.parentElement) {
        if (element.getAttribute('title')) titles.push(element.getAttribute('title'))
      }
      const hints = [...document.querySelectorAll('[data-tip]')]
        .map((element) => getComputedStyle(element, '::after'))
        .filter((hint) => hint.visibility === 'visible' && hint.content.includes('Esc'))
      return { titles, hints: hints.length }
    }, pointer)
    assert.deepEqual(left, { titles: [], hints: 0 })
  })

  await run.step('a reload mid-reply ends the reply as stopped with the text that came, and stores it so', async () => {
    await page.locator('[data-testid="composer"]').fill('slowly, then reload')
    await page.keyboard.press('Enter')
    await until('the reply stored while loading with some text', async () => {
      const reply = await lastStoredReply()
      return reply?.inversion === false && reply.is_loading === true && reply.text.length > 8
    }, 20_000)
    await page.reload()
    await page.locator('[data-testid="sessions"] li', { hasText: 'hello there' }).waitFor()
    await assistant.locator('[data-testid="reply-stopped"]').waitFor()
    const text = await assistant.locator('.qvx-reply').textContent()
    assert.ok(text.length > 0 && !text.includes('in full'), text)
    assert.equal(await page.locator('.qvx-message-wait').count(), 0)
    assert.equal(await assistant.getAttribute('class').then((c) => c.includes('is-loading') || c.includes('is-error')), false)
    await until('the ended reply stored', async () => (await lastStoredReply()).is_loading === false, 10_000)
    assert.equal((await lastStoredReply()).stopped, true)
    await page.locator('[data-action="send"]').waitFor()
  })

  await run.step('"新对话" while a reply streams opens an empty chat at once; the reply ends in its own chat, and the draft stays', async () => {
    const slow = { chat: { delay: 100, chunk: 4, reply: () => ['a slow reply that takes a long while to arrive in full'] } }
    await service.useScenario({ chat: { ...slow.chat, delay: 250 } })
    await page.locator('[data-action="new-chat"]').click()
    await page.locator('[data-testid="composer"]').fill('slowly, then a new chat')
    await page.keyboard.press('Enter')
    const streaming = page.locator('[data-testid="sessions"] li.is-active')
    await streaming.filter({ hasText: 'slowly, then a new chat' }).waitFor()
    const sessionId = await streaming.getAttribute('data-session')
    await page.waitForFunction(() => document.querySelector('[data-role="assistant"]:last-of-type .qvx-reply')?.textContent.length > 8)
    await page.locator('[data-testid="composer"]').fill('typed before the new chat')
    await page.locator('[data-action="new-chat"]').click()
    await page.locator('[data-testid="sessions"] li.is-active').waitFor({ state: 'detached', timeout: 2_000 })
    assert.equal(await page.locator('[data-role]').count(), 0)
    // The reply was still streaming when the new chat opened: its chat's turn still holds the composer.
    await page.locator('[data-action="stop"]').waitFor({ timeout: 1_000 })
    assert.equal(await page.locator('[data-testid="composer"]').inputValue(), 'typed before the new chat')
    await page.locator('[data-testid="composer"]').press('End')
    await page.keyboard.type(', and after')
    await page.locator('[data-action="send"]').waitFor({ timeout: 20_000 })
    assert.equal(await page.locator('[data-testid="composer"]').inputValue(), 'typed before the new chat, and after')
    const stored = (await storedRecords()).chats.filter((chat) => chat.session_id === sessionId && !chat.inversion)
    assert.equal(stored.length, 1)
    assert.equal(stored[0].is_loading, false)
    assert.equal(stored[0].stopped, undefined)
    assert.ok(stored[0].text.endsWith('in full'), stored[0].text)
    await page.locator(`[data-session="${sessionId}"] .qvx-chat-session`).click()
    await assistant.locator('.qvx-reply', { hasText: 'arrive in full' }).waitFor()
    await page.locator('[data-testid="composer"]').fill('')
    await service.useScenario(slow)
  })

  await run.step('a reload opens the conversation that was open, at the reader\'s place, not the newest', async () => {
    await page.locator('[data-action="new-chat"]').click()
    await page.locator('[data-testid="composer"]').fill('a newer chat')
    await page.keyboard.press('Enter')
    await page.locator('[data-action="stop"]').waitFor()
    await page.locator('[data-action="send"]').waitFor({ timeout: 20_000 })
    assert.equal(await page.locator('[data-testid="sessions"] li').first().textContent().then((t) => t.includes('a newer chat')), true)
    await page.locator('[data-testid="sessions"] li', { hasText: 'hello there' }).locator('.qvx-chat-session').click()
    await page.locator('[data-testid="messages"]', { hasText: 'show me blocks' }).waitFor()
    const list = page.locator('[data-testid="messages"]')
    const top = await list.evaluate((element) => {
      element.scrollTop = Math.floor((element.scrollHeight - element.clientHeight) / 3)
      return element.scrollTop
    })
    assert.ok(top > 0, 'the conversation is longer than its list')
    await page.waitForFunction(() => sessionStorage.getItem('qvx_chat_place') !== null)
    await page.reload()
    await page.locator('[data-testid="sessions"] li.is-active', { hasText: 'hello there' }).waitFor()
    await page.locator('[data-testid="messages"]', { hasText: 'show me blocks' }).waitFor()
    await page.waitForFunction((top) => Math.abs(document.querySelector('[data-testid="messages"]').scrollTop - top) <= 2, top, { timeout: 10_000 })
    await mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: join(artifacts, 'chat-reopened-after-reload.png') })
    // Read to the end again, for the steps after this one.
    await list.evaluate((element) => (element.scrollTop = element.scrollHeight))
  })

  // Run outside a private network namespace, another program (a running copy of the
  // application) may answer on the bridge's port: the page would find it instead of no client.
  const localTurn = 'a local agent turn waits for the desktop client; cancelling drops it and keeps the draft'
  if (await portOpen(kBridgePort)) run.skipStep(localTurn, `port ${kBridgePort} is taken by another program`)
  else await run.step(localTurn, async () => {
    const before = service.requestsTo('chat/message/send').length
    await page.locator('[data-mode="agent"]').click()
    await page.locator('[data-environment="local"]').click()
    await page.locator('[data-testid="composer"]').fill('list my files')
    await page.keyboard.press('Enter')
    const dialog = page.locator('dialog', { hasText: '连接桌面客户端' })
    await dialog.waitFor({ timeout: 15_000 })
    await dialog.getByRole('button', { name: '取消' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await page.locator('[data-testid="composer"]').inputValue(), 'list my files')
    assert.equal(service.requestsTo('chat/message/send').length, before)
    await page.locator('[data-environment="cloud"]').click()
    await page.locator('[data-mode="chat"]').click()
    await page.locator('[data-testid="composer"]').fill('')
  })

  await run.step('an upload that fails twice with the callback error succeeds on the third try', async () => {
    await service.useScenario('upload-failures')
    await page.locator('[data-testid="file-input"]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') })
    await page.locator('.qvx-attachments li', { hasText: '已上传' }).waitFor()
    assert.equal(service.requestsTo('file/upload').length, 3)
  })

  await run.step('the sent message lists its file under it with a drawn attachment mark, not an emoji', async () => {
    await page.locator('[data-testid="composer"]').fill('see the notes')
    await page.keyboard.press('Enter')
    const file = page.locator('[data-role="user"] .qvx-message-files li', { hasText: 'notes.txt' }).last()
    await file.waitFor({ timeout: 20_000 })
    await page.locator('[data-action="send"]').waitFor({ timeout: 20_000 })
    assert.equal(await file.locator('svg[data-icon="attachment"]').count(), 1)
    assert.doesNotMatch(await file.textContent(), /[\p{Extended_Pictographic}\uFE0F]/u)
  })

  await run.step('sign-in in the browser: the popup finishes it and the page polls the state until it is there', async () => {
    await page.locator('[data-action="sign-out"]').click()
    await service.useScenario('slow-signin')
    await page.locator('[data-action="open-sign-in"]').click()
    const popup = page.waitForEvent('popup')
    await page.locator('[data-action="sign-in-browser"]').click()
    await (await popup).waitForLoadState()
    await page.locator('[data-testid="signed-in-user"]').waitFor({ timeout: 20_000 })
    const polls = service.requestsTo('user/oauth/profile')
    assert.ok(polls.length >= 4, `${polls.length} polls`)
    assert.equal(new Set(polls.map((p) => p.body.state)).size, 1)
    const login = service.requestsTo('user/login/google').at(-1).body
    assert.equal(login.state, polls[0].body.state)
    assert.ok('pushRegisterId' in login && login.deviceId)
  })

  await run.step('no page error', async () => {
    assert.deepEqual(errors, [])
  })
})

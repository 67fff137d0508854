// End-to-end run of the API console as the hosted site in a Chromium tab against the
// development service (tools/dev-service): the local API state without and with the executable,
// the console's own cURL examples run through the executable's model-API relay to the service's
// relay upstream, and the account tabs before and after signing in.
//
//   node e2e/api/api.e2e.mjs
//
// Skips (status 0) like the other runs against the executable when it, Xvfb, D-Bus or Chromium
// is missing, or when port 17860 stays taken.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchChromium, prepareHost, Run, servePage } from '../lib/index.mjs'
import { startDevService } from '../../../tools/dev-service/server.mjs'
import { kRelayReply } from '../../../tools/dev-service/areas/relay.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const web = resolve(here, '../..')
const kKey = 'sk-e2e-local'

function sseEvents(text) {
  return text
    .split('\n')
    .filter((line) => line.startsWith('data: ') && line !== 'data: [DONE]')
    .map((line) => JSON.parse(line.slice(6)))
}

// Per call format: the reply text of a whole answer and of a streamed one.
const kReplyText = {
  responses: [(a) => a.output[0].content[0].text, (s) => sseEvents(s).filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta).join('')],
  claude: [(a) => a.content[0].text, (s) => sseEvents(s).filter((e) => e.type === 'content_block_delta').map((e) => e.delta.text).join('')],
  gemini: [(a) => a.candidates[0].content.parts[0].text, (s) => sseEvents(s).map((e) => e.candidates[0].content.parts[0].text).join('')],
  deepseek: [(a) => a.choices[0].message.content, (s) => sseEvents(s).map((e) => e.choices[0].delta.content ?? '').join('')],
}

function bash(script, cwd) {
  return new Promise((done) => {
    const child = spawn('/bin/bash', ['-c', script], { cwd, env: { PATH: process.env.PATH } })
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (chunk) => (stdout += chunk))
    child.stderr.on('data', (chunk) => (stderr += chunk))
    child.on('close', (status) => done({ status, stdout, stderr }))
  })
}

await new Run('API console end-to-end run').main(async (run) => {
  const { host } = await prepareHost(run)
  // The relay upstream accepts only this run's key, so a success shows the key went through.
  const service = await startDevService({ scenario: { relay: { keys: [kKey], delay: 0 } } })
  run.defer(() => service.close())
  host.env.QVX_API_UPSTREAM_URL = service.relayBase
  const relayed = () => service.requests.filter((entry) => entry.area === 'relay')

  const outDir = join(run.scratch, 'page')
  await build({ root: web, configFile: join(web, 'vite.config.ts'), logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  const served = await servePage(outDir)
  run.defer(served.close)
  writeFileSync(join(run.scratch, 'image.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 74, 70, 73, 70, 0, 1]))
  writeFileSync(join(run.scratch, 'document.pdf'), '%PDF-1.4\n%e2e\n')

  const browser = await launchChromium()
  run.defer(() => browser.close())
  const page = await browser.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))
  await page.addInitScript((apiBase) => {
    localStorage.setItem('app_service_url', apiBase)
    localStorage.setItem('app_setting', JSON.stringify({ data: { style: { language: 'zh-CN' } } }))
  }, service.apiBase)
  const state = page.locator('[data-testid="local-api-state"]')

  await run.step('without the executable the console asks to open the client', async () => {
    await page.goto(`${served.origin}/index.html#/api`)
    await page.waitForSelector('[data-view="api-console"]')
    await state.filter({ hasText: '未检测到客户端，请先打开客户端。' }).waitFor({ timeout: 15_000 })
    assert.equal(await page.locator('[data-action="open-client"]').getAttribute('href'), 'quorvane://bridge/open')
    await page.locator('[data-model]').first().waitFor()
    assert.deepEqual(await page.locator('[data-model]').evaluateAll((cards) => cards.map((card) => card.dataset.model)), [
      'gpt-5.1',
      'claude-sonnet-4-5',
      'gemini-2.5-pro',
      'deepseek-chat',
    ])
    const gemini = page.locator('[data-model="gemini-2.5-pro"]')
    assert.equal(await gemini.locator('[data-price="input"]').textContent(), '$1.25')
    assert.equal(await gemini.locator('[data-price="output"]').textContent(), '$10.0001')
    assert.equal(await gemini.locator('[data-price="cache-read"]').textContent(), '未配置')
  })

  await run.step('with the executable started the console finds the client', async () => {
    await host.start()
    await state.filter({ hasText: '客户端已启动' }).waitFor({ timeout: 15_000 })
    assert.equal(await page.locator('[data-testid="local-api-address"]').textContent(), 'http://127.0.0.1:17860/api')
    assert.equal(await page.locator('[data-action="open-client"]').count(), 0)
  })

  await run.step("the console's cURL examples succeed through the executable's relay", async () => {
    const scenarios = ['text', 'multi', 'image', 'document', 'stream']
    const formats = ['responses', 'claude', 'gemini', 'deepseek']
    await page.locator('[data-model="claude-sonnet-4-5"] [data-action="examples"]').click()
    const dialog = page.locator('[data-testid="api-examples"]')
    await dialog.waitFor()
    assert.equal(await dialog.locator('[data-choice="format"]').inputValue(), 'claude')
    assert.equal(await dialog.locator('[data-choice="address"]').inputValue(), 'http://127.0.0.1:17860/api')
    await dialog.locator('[data-choice="language"]').selectOption('curl')
    let ran = 0
    for (const format of formats) {
      await dialog.locator('[data-choice="format"]').selectOption(format)
      for (const scenario of scenarios) {
        await dialog.locator('[data-choice="scenario"]').selectOption(scenario)
        if (format === 'deepseek' && scenario === 'document') {
          assert.equal(await dialog.locator('[data-testid="examples-notice"]').textContent(), 'PDF 文档请使用 OpenAI Responses、Claude Messages 或 Gemini 格式。')
          assert.equal(await page.locator('[data-action="copy-code"]').isDisabled(), true)
          continue
        }
        const code = await dialog.locator('[data-testid="examples-code"]').textContent()
        const before = relayed().length
        const done = await bash(code.replaceAll('YOUR_API_KEY', kKey), run.scratch)
        assert.equal(done.status, 0, `${format} · ${scenario}: ${done.stderr}\n${done.stdout}\n${code.slice(0, 400)}`)
        assert.equal(relayed().length, before + 1, `${format} · ${scenario} reached the upstream once`)
        const seen = relayed().at(-1)
        assert.ok(seen.route.startsWith('v1'), seen.route)
        assert.equal(seen.keyPresent, true)
        const streamed = scenario === 'stream'
        const [whole, pieces] = kReplyText[format]
        if (streamed) assert.ok(sseEvents(done.stdout).length > 2, `${format} · ${scenario} streamed in events`)
        const reply = streamed ? pieces(done.stdout) : whole(JSON.parse(done.stdout))
        assert.ok(reply.startsWith(`${kRelayReply} `), `${format} · ${scenario}: ${reply}`)
        const body = JSON.stringify(seen.body)
        if (scenario === 'image') assert.ok(body.includes(readFileSync(join(run.scratch, 'image.jpg')).toString('base64')), body)
        if (scenario === 'document') assert.ok(body.includes(readFileSync(join(run.scratch, 'document.pdf')).toString('base64')), body)
        ran += 1
      }
    }
    assert.equal(ran, 19)
    // Without a key the relay refuses before anything goes upstream.
    await dialog.locator('[data-choice="format"]').selectOption('responses')
    await dialog.locator('[data-choice="scenario"]').selectOption('text')
    const code = await dialog.locator('[data-testid="examples-code"]').textContent()
    const before = relayed().length
    const refused = await bash(code.replace(/\n\s*-H 'Authorization: Bearer YOUR_API_KEY' \\/, ''), run.scratch)
    assert.notEqual(refused.status, 0)
    assert.match(refused.stdout, /An independent API key is required/)
    assert.equal(relayed().length, before)
    // A key the service does not know is refused by the upstream, and the relay passes that on.
    const unknown = await bash(code.replaceAll('YOUR_API_KEY', 'sk-unknown'), run.scratch)
    assert.notEqual(unknown.status, 0)
    assert.match(unknown.stdout, /invalid_api_key/)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
  })

  await run.step('the account tabs ask for a login, then show the signed-in user\'s usage, wallet and keys', async () => {
    await page.locator('[data-tab="usage"]').click()
    await page.locator('[data-testid="api-login"]').waitFor()
    await page.locator('[data-action="api-sign-in"]').click()
    const signIn = page.locator('[data-testid="sign-in"]')
    await signIn.waitFor()
    await signIn.locator('input[name="email"]').fill('console@example.test')
    await signIn.locator('input[name="code"]').fill('123456')
    await signIn.locator('[data-action="sign-in"]').click()
    await signIn.waitFor({ state: 'detached' })

    await page.locator('[data-stat="requests"]').filter({ hasText: '3' }).waitFor()
    assert.equal(await page.locator('[data-testid="usage-records"] tbody tr').count(), 3)

    await page.locator('[data-tab="wallet"]').click()
    await page.locator('[data-wallet="balance"]').filter({ hasText: '$12.5000' }).waitFor()

    await page.locator('[data-tab="keys"]').click()
    await page.locator('input[name="key-name"]').fill('e2e laptop')
    await page.locator('[data-action="create-key"]').click()
    const whole = (await page.locator('[data-testid="created-key-value"]').textContent()) ?? ''
    assert.match(whole, /^sk-qvx-[0-9a-f]{40}$/)
    assert.deepEqual(service.areas.account.keysOf('console@example.test'), [whole])
    // The list is read again after the key is made; wait for that reading to show it.
    const rows = page.locator('[data-testid="api-keys"] tbody tr code')
    await rows.first().waitFor()
    const listed = await rows.allTextContents()
    assert.equal(listed.length, 1)
    assert.ok(!listed[0].includes(whole.slice(7, -4)), listed[0])
    assert.ok(service.requestsTo('api/key/save').every((entry) => entry.headers.authorization === '[redacted]'))
    assert.deepEqual(errors, [])
  })
})

// End-to-end run of the API console as the hosted site in a Chromium tab: the local API state
// without and with the executable, and the console's own cURL examples run against the
// executable's model-API relay, whose upstream is a local server of this run.
//
//   node e2e/api/api.e2e.mjs
//
// Skips (status 0) like the other runs against the executable when it, Xvfb, D-Bus or Chromium
// is missing, or when port 17860 stays taken.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchChromium, prepareHost, Run, servePage } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const web = resolve(here, '../..')
const catalogue = readFileSync(resolve(web, '../tools/dev-service/fixtures/api-models.json'))
const kKey = 'sk-e2e-local'

/** The hosted service for this run: the model catalogue, and the upstream of the relay. */
async function startUpstream() {
  const requests = []
  const server = createServer((request, response) => {
    const chunks = []
    request.on('data', (chunk) => chunks.push(chunk))
    request.on('end', () => {
      const url = request.url ?? ''
      if (url === '/service/model/api/list') {
        response.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': request.headers.origin ?? '*' })
        response.end(catalogue)
        return
      }
      const text = Buffer.concat(chunks).toString('utf8')
      requests.push({ method: request.method, url, headers: request.headers, body: text === '' ? null : JSON.parse(text) })
      const key = request.headers.authorization ?? request.headers['x-api-key'] ?? request.headers['x-goog-api-key']
      if (!String(key ?? '').includes(kKey)) {
        response.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"bad key"}')
        return
      }
      if (url.includes('alt=sse') || requests.at(-1).body?.stream === true) {
        response.writeHead(200, { 'content-type': 'text/event-stream' })
        response.write('data: {"part":"streamed-one"}\n\n')
        response.end('data: {"part":"streamed-two"}\n\n')
        return
      }
      response.writeHead(200, { 'content-type': 'application/json' }).end('{"answer":"relayed-ok"}')
    })
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  return { server, requests, origin: `http://127.0.0.1:${server.address().port}` }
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
  const upstream = await startUpstream()
  run.defer(() => new Promise((done) => upstream.server.close(done)))
  host.env.QVX_API_UPSTREAM_URL = `${upstream.origin}/relayed`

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
  await page.addInitScript((service) => {
    window.__QVX_SERVICE_URL__ = service
    localStorage.setItem('app_setting', JSON.stringify({ data: { style: { language: 'zh-CN' } } }))
  }, `${upstream.origin}/service`)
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
        const before = upstream.requests.length
        const done = await bash(code.replaceAll('YOUR_API_KEY', kKey), run.scratch)
        assert.equal(done.status, 0, `${format} · ${scenario}: ${done.stderr}\n${code.slice(0, 400)}`)
        assert.equal(upstream.requests.length, before + 1, `${format} · ${scenario} reached the upstream once`)
        const seen = upstream.requests.at(-1)
        assert.ok(seen.url.startsWith('/relayed/v1'), seen.url)
        const streamed = scenario === 'stream'
        assert.match(done.stdout, streamed ? /streamed-one[\s\S]*streamed-two/ : /relayed-ok/, `${format} · ${scenario}`)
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
    const before = upstream.requests.length
    const refused = await bash(code.replace(/\n\s*-H 'Authorization: Bearer YOUR_API_KEY' \\/, ''), run.scratch)
    assert.notEqual(refused.status, 0)
    assert.match(refused.stdout, /An independent API key is required/)
    assert.equal(upstream.requests.length, before)
    assert.deepEqual(errors, [])
  })
})

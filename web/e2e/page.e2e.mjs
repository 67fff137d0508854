// Drives the built page (dist/) in headless Chromium: once as a plain browser tab and once
// with a stand-in for the host's IPC shim, checking start-up, routing, theme, the language
// report and the fetch routing. Run with `node e2e/page.e2e.mjs` after `npm run build`.
import { createServer } from 'node:http'
import { readFileSync, statSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname)
const chromiumPath = process.env.QVX_CHROMIUM ?? '/usr/bin/chromium'
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }

const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
  let file = join(dist, path === '/' ? 'index.html' : path)
  if (!file.startsWith(dist) || !statSync(file, { throwIfNoEntry: false })?.isFile()) file = join(dist, 'index.html')
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' })
  res.end(readFileSync(file))
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const origin = `http://127.0.0.1:${server.address().port}`

// The stand-in shim: records invokes on window.__calls and answers the plugin HTTP commands.
const fakeShim = () => {
  const callbacks = new Map()
  let next = 1
  window.__calls = []
  window.__QVX_INTERNALS__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) })
      if (cmd === 'desktop_call' && window.__desktop && args.name in window.__desktop) {
        const answer = window.__desktop[args.name]
        return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer)
      }
      switch (cmd) {
        case 'plugin:http|fetch':
          // Only the test's own host answers; the page's requests to the hosted service fail at once.
          if (!String(args.clientConfig?.url ?? '').startsWith('https://api.example.test/')) return Promise.reject('error sending request')
          return Promise.resolve(1)
        case 'plugin:http|fetch_send':
          return Promise.resolve({ status: 200, statusText: 'OK', url: args.rid ? 'https://api.example.test/x' : '', headers: [['content-type', 'text/plain']], rid: 2 })
        case 'plugin:http|fetch_read_body': {
          const sent = window.__calls.filter((c) => c.cmd === cmd).length
          return Promise.resolve(sent === 1 ? [104, 105, 0] : [1])
        }
        default:
          return Promise.resolve(null)
      }
    },
    transformCallback(fn) {
      const id = next++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    },
    runCallback(id, payload) {
      callbacks.get(id)?.(payload)
    },
  }
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--use-fake-device-for-media-stream', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})
let failures = 0
let passes = 0
async function check(name, body) {
  // The browser reports English whatever the machine's locale, so the texts below are fixed.
  const context = await browser.newContext({ locale: 'en-US' })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  try {
    await body(page, context)
    assert.deepEqual(errors, [])
    passes += 1
    console.log(`ok - ${name}`)
  } catch (error) {
    failures += 1
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
  } finally {
    await context.close()
  }
}

try {
  await check('browser tab: mounts, removes the loading screen, no desktop calls', async (page) => {
    await page.addInitScript(() => {
      window.__messages = []
      window.addEventListener('message', (e) => window.__messages.push(e.data))
    })
    await page.goto(`${origin}/index.html`)
    await page.waitForSelector('[data-view="chat"]')
    assert.equal(await page.locator('.loading-wrap').count(), 0)
    assert.equal(await page.title(), 'Tessaly AI - 客户端 - quorvane.ai')
    assert.deepEqual(await page.evaluate(() => window.__messages), [{ payload: 'removeLoading' }])
    assert.equal(await page.evaluate(() => document.documentElement.className), '')
  })

  await check('browser tab: the settings form has the page\'s fields, one labelled row each', async (page) => {
    await page.goto(`${origin}/index.html#/settings`)
    await page.waitForSelector('[data-view="settings"]')
    const field = (selector) =>
      page.evaluate((s) => {
        const element = document.querySelector(s)
        const style = getComputedStyle(element)
        const row = element.closest('.qvx-setting-row')
        const label = row?.querySelector('label')
        return {
          radius: style.borderTopLeftRadius,
          border: style.borderTopColor,
          height: element.getBoundingClientRect().height,
          labelled: label?.control === element,
          beside: !!label && label.getBoundingClientRect().right < element.getBoundingClientRect().left,
        }
      }, selector)
    for (const selector of ['select[data-setting="language"]', 'input[data-setting="service-url"]']) {
      assert.deepEqual(await field(selector), { radius: '6px', border: 'rgb(217, 217, 217)', height: 32, labelled: true, beside: true }, selector)
    }
  })

  await check('desktop: theme from the query, hash route, language report', async (page) => {
    await page.addInitScript(fakeShim)
    await page.goto(`${origin}/index.html?theme=dark#/settings`)
    await page.waitForSelector('[data-view="settings"][data-desktop="true"]')
    assert.match(await page.evaluate(() => document.documentElement.className), /\bdark\b/)
    const setting = JSON.parse(await page.evaluate(() => localStorage.getItem('app_setting')))
    assert.equal(setting.data.style.theme, 'dark')
    const calls = await page.evaluate(() => window.__calls)
    assert.equal(calls[0].cmd, 'local_environment')
    assert.equal(calls[0].args.action, 'locale')
    // The desktop settings hold the projects-root card; the shim knows no root. The browser
    // reports English, so the page speaks English.
    await page.waitForSelector('[data-testid="project-directory-card"] >> text=Not set yet; you will be asked when you first open a project')
    assert.ok((await page.evaluate(() => window.__calls)).some((c) => c.cmd === 'project_directory_info'))
    await page.selectOption('select[data-setting="language"]', 'en-US')
    await page.waitForSelector('text=Interface language')
    // The settings also load the projects-root card, which asks the host on its own.
    const last = (await page.evaluate(() => window.__calls)).filter((c) => c.cmd === 'local_environment').at(-1)
    assert.deepEqual(last, { cmd: 'local_environment', args: { action: 'locale', locale: 'en-US' } })
  })

  await check('desktop: fetch of another origin goes through the host, same origin does not', async (page) => {
    await page.addInitScript(fakeShim)
    await page.goto(`${origin}/index.html#/mcp`)
    await page.waitForSelector('[data-view="mcp"]')
    const text = await page.evaluate(async () => (await fetch('https://api.example.test/x', { method: 'POST', body: 'q' })).text())
    assert.equal(text, 'hi')
    const own = await page.evaluate(async () => (await fetch('./favicon.svg')).status)
    assert.equal(own, 200)
    const commands = (await page.evaluate(() => window.__calls))
      .filter((c) => c.cmd !== 'plugin:http|fetch' || c.args.clientConfig.url.startsWith('https://api.example.test/'))
      .map((c) => c.cmd)
      .filter((c) => c.startsWith('plugin:http'))
    assert.deepEqual(commands, ['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_read_body', 'plugin:http|fetch_read_body'])
  })

  // Page logic only (the shim stands in for the host): the media permission wrapper on a Linux
  // platform string, over Chromium's fake capture devices.
  const media = (constraints) =>
    navigator.mediaDevices.getUserMedia(constraints).then(
      (stream) => ({ audio: stream.getAudioTracks().length, video: stream.getVideoTracks().length }),
      (error) => ({ name: error.name, message: error.message ?? String(error) }),
    )
  const permissions = (calls) => calls.filter((c) => c.cmd === 'desktop_call' && c.args.name === 'requestPermission').map((c) => c.args.data.permission)

  await check('desktop on Linux: getUserMedia asks the host for camera, then microphone, then opens the fake devices', async (page, context) => {
    await context.grantPermissions(['microphone', 'camera'], { origin })
    await page.addInitScript(fakeShim)
    await page.addInitScript(() => {
      window.__desktop = { requestPermission: true }
    })
    await page.goto(`${origin}/index.html#/mcp`)
    await page.waitForSelector('[data-view="mcp"]')
    assert.match(await page.evaluate(() => navigator.platform), /Linux/)
    assert.deepEqual(await page.evaluate(media, { audio: true, video: true }), { audio: 1, video: 1 })
    assert.deepEqual(permissions(await page.evaluate(() => window.__calls)), ['camera', 'microphone'])
  })

  await check('desktop on Linux: a host refusal and the browser errors get the page texts', async (page, context) => {
    await context.grantPermissions(['camera'], { origin })
    await page.addInitScript(fakeShim)
    await page.addInitScript(() => {
      window.__desktop = { requestPermission: false }
    })
    await page.goto(`${origin}/index.html#/mcp`)
    await page.waitForSelector('[data-view="mcp"]')
    assert.deepEqual(await page.evaluate(media, { video: true }), { name: 'NotAllowedError', message: '用户未允许使用摄像头' })
    await page.evaluate(() => {
      window.__desktop.requestPermission = true
    })
    // The microphone was never granted to the origin: the browser refuses.
    assert.deepEqual(await page.evaluate(media, { audio: true }), {
      name: 'NotAllowedError',
      message: '无法访问麦克风，访问权限被系统或浏览器阻止。请在系统或浏览器的摄像头/麦克风权限设置中允许访问。',
    })
    assert.deepEqual(await page.evaluate(media, { video: { deviceId: { exact: 'no-such-camera' } } }), {
      name: 'OverconstrainedError',
      message: '所选摄像头不可用或不支持当前采集设置，请重新选择设备。',
    })
    await page.evaluate(() => {
      window.__desktop.requestPermission = new Error('窗口不存在')
    })
    assert.deepEqual(await page.evaluate((constraints) => navigator.mediaDevices.getUserMedia(constraints).catch((error) => ({ error })), { video: true }), {
      error: '窗口不存在',
    })
  })
} finally {
  await browser.close()
  server.close()
}
console.log(`${passes} passed, ${failures} failed`)
process.exit(failures ? 1 : 0)

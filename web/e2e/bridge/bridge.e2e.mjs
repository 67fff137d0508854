// End-to-end run of the page's bridge client against the real executable: the harness page is
// served from a local HTTP server on localhost and opened in Chromium; the executable runs
// under its own X server and D-Bus session with a temporary HOME.
//
//   node e2e/bridge/bridge.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/main/quorvaneai);
// QVX_CHROMIUM the browser (default /usr/bin/chromium); QVX_E2E_KEEPALIVE_MS the client's
// keep-alive interval for this run (default 3000; 25000 runs the page's own interval).
// The run skips, exit status 0, when the executable is missing or has no bridge endpoint.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { chromium } from 'playwright-core'
import { build } from 'vite'

const here = fileURLToPath(new URL('.', import.meta.url))
const web = resolve(here, '../..')
const executable = resolve(process.env.QVX_EXECUTABLE ?? join(web, '../build/debug/src/main/quorvaneai'))
const chromiumPath = process.env.QVX_CHROMIUM ?? '/usr/bin/chromium'
const keepAliveMs = Number(process.env.QVX_E2E_KEEPALIVE_MS ?? 3000)
const kBridgePort = 17860
// The bridge's answer to a hello of another version; present only when the endpoint is linked in.
const kEndpointMarker = Buffer.from('本地服务协议版本不兼容，请更新客户端')

function skip(reason) {
  console.log(`skip - bridge end-to-end run: ${reason}`)
  process.exit(0)
}

if (!existsSync(executable)) skip(`no executable at ${executable} (build it first, or set QVX_EXECUTABLE)`)
if (!readFileSync(executable).includes(kEndpointMarker)) skip(`${executable} was built without the bridge's WebSocket endpoint`)
for (const tool of ['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', chromiumPath]) {
  if (!existsSync(tool)) skip(`${tool} is not installed`)
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

function portOpen(port) {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port })
    socket.once('connect', () => {
      socket.destroy()
      done(true)
    })
    socket.once('error', () => done(false))
  })
}

async function until(what, test, ms) {
  const deadline = Date.now() + ms
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

if (await portOpen(kBridgePort)) skip(`port ${kBridgePort} is taken by another process`)

const scratch = mkdtempSync(join(tmpdir(), 'qvx-bridge-e2e-'))
const cleanups = []
let failed = false

function startXvfb() {
  return new Promise((done, fail) => {
    const server = spawn('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    let text = ''
    server.stdout.on('data', (chunk) => {
      text += chunk
      if (text.includes('\n')) done({ server, display: `:${text.trim()}` })
    })
    server.once('exit', (code) => fail(new Error(`Xvfb ended with status ${code}`)))
  })
}

function environment(display) {
  const home = join(scratch, 'home')
  const runtime = join(scratch, 'runtime')
  for (const dir of [home, runtime]) mkdirSync(dir, { recursive: true, mode: 0o700 })
  const env = { ...process.env, HOME: home, DISPLAY: display, XDG_RUNTIME_DIR: runtime }
  env.XDG_CONFIG_HOME = join(home, '.config')
  env.XDG_DATA_HOME = join(home, '.local/share')
  env.XDG_CACHE_HOME = join(home, '.cache')
  delete env.WAYLAND_DISPLAY
  delete env.DBUS_SESSION_BUS_ADDRESS
  return env
}

class Host {
  constructor(env) {
    this.env = env
    this.output = ''
  }

  async start() {
    this.process = spawn('/usr/bin/dbus-run-session', ['--', executable], {
      env: this.env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    this.exited = new Promise((done) => this.process.once('exit', (code, signal) => done({ code, signal })))
    this.process.stdout.on('data', (chunk) => (this.output += chunk))
    this.process.stderr.on('data', (chunk) => (this.output += chunk))
    let gone = false
    void this.exited.then(() => (gone = true))
    try {
      await until(
        'the bridge to listen',
        async () => {
          if (gone) throw new Error('the executable ended during start-up')
          return portOpen(kBridgePort)
        },
        30_000,
      )
    } catch (error) {
      throw new Error(`${error.message}; its output:\n${this.output.slice(-4000)}`)
    }
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return
    try {
      process.kill(-this.process.pid, 'SIGTERM')
    } catch {
      return
    }
    const ended = await Promise.race([this.exited.then(() => true), sleep(10_000).then(() => false)])
    if (!ended) {
      try {
        process.kill(-this.process.pid, 'SIGKILL')
      } catch {
        // Already gone.
      }
      await this.exited
    }
    await until('the bridge port to be free', async () => !(await portOpen(kBridgePort)), 10_000)
  }
}

async function buildHarness() {
  const outDir = join(scratch, 'page')
  await build({
    configFile: false,
    root: join(here, 'harness'),
    base: './',
    logLevel: 'warn',
    plugins: [vue()],
    build: { outDir, emptyOutDir: true, target: 'es2022' },
  })
  return outDir
}

async function servePage(root) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' }
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://localhost').pathname))
    const file = join(root, path === '/' ? 'index.html' : path)
    if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end()
      return
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' })
    response.end(readFileSync(file))
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  cleanups.push(() => new Promise((done) => server.close(done)))
  return `http://localhost:${server.address().port}`
}

async function step(name, body) {
  try {
    await body()
    console.log(`ok - ${name}`)
  } catch (error) {
    failed = true
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
    throw error
  }
}

try {
  const origin = await servePage(await buildHarness())
  const { server: xvfb, display } = await startXvfb()
  cleanups.push(() => xvfb.kill('SIGTERM'))
  const host = new Host(environment(display))
  cleanups.push(() => host.stop())
  await host.start()

  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
  cleanups.push(() => browser.close())
  const page = await browser.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(String(error)))
  await page.goto(`${origin}/index.html?heartbeat=${keepAliveMs}`)

  await step('the page completes the hello with the executable', async () => {
    await page.waitForFunction(() => window.__e2e?.connected() === true, null, { timeout: 15_000 })
    const log = await page.evaluate(() => window.__e2e.log)
    assert.equal(log.sockets, 1)
    assert.equal(log.sent[0], '{"type":"hello","version":1}')
    assert.deepEqual(JSON.parse(log.received[0]), { type: 'ready', version: 1 })
    assert.equal(await page.textContent('#state'), 'connected')
  })

  await step(`the connection survives keep-alive intervals of ${keepAliveMs} ms`, async () => {
    await sleep(keepAliveMs * 2 + 1_000)
    const log = await page.evaluate(() => window.__e2e.log)
    const pings = log.sent.map((text) => JSON.parse(text)).filter((frame) => frame.method === 'ping')
    assert.ok(pings.length >= 2, `expected two keep-alive pings, saw ${pings.length}`)
    const replies = new Map(log.received.map((text) => JSON.parse(text)).filter((frame) => 'id' in frame).map((frame) => [frame.id, frame]))
    for (const ping of pings.slice(0, 2)) assert.deepEqual(replies.get(ping.id), { id: ping.id, result: true })
    assert.equal(log.sockets, 1)
    assert.equal(await page.evaluate(() => window.__e2e.connected()), true)
  })

  await step('with the executable stopped, sending shows the connection dialog', async () => {
    await host.stop()
    await page.waitForFunction(() => window.__e2e.connected() === false, null, { timeout: 10_000 })
    await page.evaluate(() => window.__e2e.send())
    const dialog = page.locator('dialog[data-testid="local-agent-connection"]')
    await dialog.waitFor({ state: 'visible', timeout: 15_000 })
    assert.equal(await dialog.locator('h2').textContent(), '连接桌面客户端')
    assert.equal(await dialog.locator('footer a').getAttribute('href'), 'quorvane://bridge/open')
    assert.deepEqual(await page.evaluate(() => window.__e2e.results), [])
  })

  await step('the page recovers when the executable starts again', async () => {
    await host.start()
    await page.waitForFunction(() => window.__e2e.results.length > 0, null, { timeout: 20_000 })
    assert.deepEqual(await page.evaluate(() => window.__e2e.results), [true])
    await page.locator('dialog[data-testid="local-agent-connection"]').waitFor({ state: 'detached', timeout: 5_000 })
    assert.equal(await page.evaluate(() => window.__e2e.connected()), true)
    assert.equal(await page.textContent('#state'), 'connected')
    assert.deepEqual(errors, [])
  })
} catch (error) {
  if (!failed) {
    failed = true
    console.log(`not ok - bridge end-to-end run\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
  }
} finally {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup()
    } catch (error) {
      console.log(`# clean-up: ${error}`)
    }
  }
  rmSync(scratch, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)

// The real executable under its own X server and D-Bus session, with a temporary HOME whose
// configuration a run may seed before the start.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
export const web = resolve(here, '../..')
export const kBridgePort = 17860
export const kIdentifier = 'ai.quorvane.desktop'
// The bridge's answer to a hello of another version; present only when the endpoint is linked in.
const kEndpointMarker = Buffer.from('本地服务协议版本不兼容，请更新客户端')

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

/** Whether process `pid` still exists. */
export function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch (error) {
    if (error.code === 'ESRCH') return false
    throw error
  }
}

/** The executable: QVX_EXECUTABLE, else the debug build of this checkout. */
export function executablePath() {
  return resolve(process.env.QVX_EXECUTABLE ?? join(web, '../build/debug/src/app/quorvaneai'))
}

/** Why the executable cannot run here, or undefined when it can. */
export function missingExecutable(executable = executablePath()) {
  if (!existsSync(executable)) return `no executable at ${executable} (build it first, or set QVX_EXECUTABLE)`
  if (!readFileSync(executable).includes(kEndpointMarker)) return `${executable} was built without the bridge's WebSocket endpoint`
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/dbus-run-session']) {
    if (!existsSync(tool)) return `${tool} is not installed`
  }
  return undefined
}

export function portOpen(port, host = '127.0.0.1') {
  return new Promise((done) => {
    const socket = connect({ host, port })
    socket.once('connect', () => {
      socket.destroy()
      done(true)
    })
    socket.once('error', () => done(false))
  })
}

/** QVX_TEST_TIME_SCALE (at least 1): how much longer than usual a loaded machine may take. */
export const kTimeScale = Math.max(1, Number(process.env.QVX_TEST_TIME_SCALE) || 1)

/** Waits for `test` to hold; `ms` (stretched by QVX_TEST_TIME_SCALE) is only the failure deadline. */
export async function until(what, test, ms) {
  const deadline = Date.now() + ms * kTimeScale
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

/**
 * Waits up to `ms` for the bridge's fixed port to be free (another run may hold it for a
 * while); answers whether it is.
 */
export async function waitForFreeBridgePort(ms = Number(process.env.QVX_E2E_PORT_WAIT_MS ?? 60_000)) {
  const deadline = Date.now() + ms
  while (await portOpen(kBridgePort)) {
    if (Date.now() > deadline) return false
    await sleep(500)
  }
  return true
}

/**
 * A private X server; answers {server, display}. -noreset: by default Xvfb resets when its last
 * client disconnects, and drops or leaves unanswered a connection made during the reset.
 */
export function startXvfb() {
  return new Promise((done, fail) => {
    const server = spawn('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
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

/**
 * A temporary HOME under `scratch` with its XDG folders: `env` for the executable, the
 * application's own folders, and `seed(relative, value)` to write a file (JSON for anything
 * but a string) under the HOME before or during a run.
 */
export function makeHome(scratch, display = "") {
  const home = join(scratch, 'home')
  const runtime = join(scratch, 'runtime')
  for (const dir of [home, runtime]) mkdirSync(dir, { recursive: true, mode: 0o700 })
  const env = { ...process.env, HOME: home, DISPLAY: display, XDG_RUNTIME_DIR: runtime, NO_AT_BRIDGE: '1' }
  env.XDG_CONFIG_HOME = join(home, '.config')
  env.XDG_DATA_HOME = join(home, '.local/share')
  env.XDG_CACHE_HOME = join(home, '.cache')
  delete env.WAYLAND_DISPLAY
  delete env.DBUS_SESSION_BUS_ADDRESS
  const config = join(env.XDG_CONFIG_HOME, kIdentifier)
  const data = join(env.XDG_DATA_HOME, kIdentifier)
  const seed = (relative, value) => {
    const file = join(home, relative)
    mkdirSync(dirname(file), { recursive: true })
    writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value))
    return file
  }
  return { home, env, config, data, seed }
}

/** Records `root` as the chosen projects root in the application's configuration. */
export function seedProjectsRoot(home, root) {
  mkdirSync(root, { recursive: true })
  return home.seed(join('.config', kIdentifier, 'projects.json'), { default: false, directory: root })
}

export class Host {
  constructor(env, executable = executablePath()) {
    this.env = env
    this.executable = executable
    this.output = ''
  }

  get running() {
    return Boolean(this.process) && this.process.exitCode === null && this.process.signalCode === null
  }

  /**
   * Starts the executable on an X server of its own and waits for its bridge to listen. Each
   * start gets a new server: Xvfb was seen to leave a new client's connection set-up unread
   * after some twenty clients had come and gone, and the executable then waits in
   * XOpenDisplay for good.
   */
  async start() {
    await this.endXvfb()
    const { server, display } = await startXvfb()
    this.xvfb = server
    this.process = spawn('/usr/bin/dbus-run-session', ['--', this.executable], {
      env: { ...this.env, DISPLAY: display },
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
        // A few seconds normally; a Debug build on a loaded machine can take far longer.
        120_000,
      )
    } catch (error) {
      throw new Error(`${error.message}; its output:\n${this.output.slice(-4000)}`)
    }
  }

  /** Ends the X server of the last start. */
  async endXvfb() {
    const server = this.xvfb
    this.xvfb = undefined
    if (!server || server.exitCode !== null || server.signalCode !== null) return
    const ended = new Promise((done) => server.once('exit', done))
    server.kill('SIGTERM')
    await ended
  }

  /**
   * Ends the executable (its whole process group), waits until the bridge port is free, and
   * ends its X server.
   */
  async stop() {
    await this.stopExecutable()
    await this.endXvfb()
  }

  async stopExecutable() {
    if (!this.running) return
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

// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { kConnectFailed, kCallTimedOut } from '../../src/bridge/texts'
import { ProjectRuntime, runtimeRegistry } from '../../src/runtime/projectRuntime'
import {
  kNoSymlinkImport,
  kOpenElsewhere,
  kProjectClosed,
  kRequestDisconnected,
  kRuntimeClosed,
  kStillInitializing,
} from '../../src/runtime/texts'
import { setLanguage } from '../../src/shared/appSetting'
import { chineseTopWindow, installPage, runtimeClock, settle, type Page } from './memoryBridge'

type Globals = Window & { __QVX_NODE_RUNTIMES__?: unknown; __QVX_BRIDGE_CLIENT__?: unknown; __QVX_PROJECT_DIRECTORY__?: unknown }

let page: Page
// jsdom's own top window, as its frames see it (the test's global is another object).
let top: Window

beforeAll(() => {
  top = chineseTopWindow()
})

afterAll(() => {
  setLanguage('system')
})

beforeEach(() => {
  page = installPage(top)
})

afterEach(async () => {
  const registry = (top as Globals).__QVX_NODE_RUNTIMES__
  if (registry instanceof Map) {
    for (const entry of [...registry.values()]) void entry.runtime.teardown(false)
  }
  await settle()
  delete (top as Globals).__QVX_NODE_RUNTIMES__
  delete (top as Globals).__QVX_BRIDGE_CLIENT__
  delete (top as Globals).__QVX_PROJECT_DIRECTORY__
  document.body.replaceChildren()
})

function addFrame(): { frame: Window; element: HTMLIFrameElement } {
  const element = document.createElement('iframe')
  document.body.append(element)
  return { frame: element.contentWindow!, element }
}

function boot(options: { window?: Window; project?: string; key?: string; agentSession?: string } = {}) {
  const project = options.project ?? 'project-1'
  return ProjectRuntime.boot(project, 'Demo', options.agentSession, options.key ?? project, true, {
    window: options.window ?? top,
    clock: runtimeClock(page.clock),
  })
}

/** Tracks a promise so a test can see whether it settled yet. */
function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false }
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error: unknown) => Object.assign(state, { settled: true, error }),
  )
  return state
}

function bytes(text: string): number[] {
  return [...new TextEncoder().encode(text)]
}

async function readAll(stream: ReadableStream<string>): Promise<string[]> {
  const chunks: string[] = []
  const reader = stream.getReader()
  for (;;) {
    const { done, value } = await reader.read()
    if (done) return chunks
    chunks.push(value)
  }
}

/** Starts a process whose spawn the bridge answers at once; answers the handle and its id. */
async function spawn(runtime: ProjectRuntime, command = 'node', options?: Record<string, unknown>) {
  const handle = await runtime.spawn(command, ['-v'], options)
  return { handle, id: handle.id }
}

function output(runtime: ProjectRuntime, id: string, text: string | number[]): void {
  page.server.event(runtime.session, { type: 'output', id, bytes: typeof text === 'string' ? bytes(text) : text })
}

describe('boot', () => {
  it('sends boot with the session and the project, then reports the answer', async () => {
    page.server.on('runtime:boot', () => ({
      workdir: '/workspace',
      initialized: true,
      initializing: false,
      ports: [{ port: 5173, host: '127.0.0.1' }],
      externalFileChanges: true,
      environment: { platform: 'linux' },
    }))
    const runtime = await boot()
    expect(page.server.methods()).toEqual(['project_directory_info', 'runtime:boot'])
    expect(page.server.runtime('boot')).toEqual([
      { session: runtime.session, project: 'project-1', title: 'Demo', includeEnvironment: true },
    ])
    expect(runtime.initialized).toBe(true)
    expect(runtime.supportsExternalFileChanges).toBe(true)
    expect(runtime.environment).toEqual({ platform: 'linux' })
    expect([...runtime.activePorts]).toEqual([[5173, '127.0.0.1']])
    expect(runtime.workdir).toBe('/workspace')
  })

  it.each([
    ['true', true, true],
    ['"true"', 'true', false],
    ['absent', undefined, false],
  ])('takes externalFileChanges only when it is exactly true (%s)', async (_name, value, expected) => {
    page.server.on('runtime:boot', () => ({ initialized: true, initializing: false, externalFileChanges: value }))
    expect((await boot()).supportsExternalFileChanges).toBe(expected)
  })

  it('boots an agent directory without asking for the projects root', async () => {
    const runtime = await boot({ project: 'agent:chat-9', agentSession: 'chat-9' })
    expect(page.server.methods()).toEqual(['runtime:boot'])
    expect(page.server.runtime('boot')[0]).toMatchObject({ project: 'agent:chat-9', agentSession: 'chat-9' })
    expect(runtime.project).toBe('agent:chat-9')
  })

  it('passes a refused boot on and leaves nothing in the registry', async () => {
    page.server.on('runtime:boot', () => {
      throw '客户端正在退出'
    })
    await expect(boot()).rejects.toThrow('客户端正在退出')
    expect(runtimeRegistry(top).size).toBe(0)
    // The host may have opened the session before it failed: it is closed.
    await settle()
    expect(page.server.runtime('close')).toHaveLength(1)
  })

  it('fails without sending boot when the bridge cannot be reached', async () => {
    // The bridge never answers the hello.
    page.server.receive = () => undefined
    const booting = track(boot())
    await page.clock.advance(6_000)
    expect((booting.error as Error).message).toBe(kConnectFailed)
    expect(page.server.requests).toEqual([])
    expect(runtimeRegistry(top).size).toBe(0)
  })
})

describe('initialisation polling', () => {
  it('polls every 100 ms while another client initialises the root, then takes the merged answer', async () => {
    let polls = 0
    page.server.on('runtime:boot', () => ({ initialized: false, initializing: true, ports: [] }))
    page.server.on('runtime:initialization_status', () => {
      polls += 1
      return polls < 3 ? { initialized: false, initializing: true } : { initialized: true, initializing: false }
    })
    const booting = track(boot())
    await settle()
    expect(polls).toBe(0)
    await page.clock.advance(99)
    expect(polls).toBe(0)
    await page.clock.advance(1)
    expect(polls).toBe(1)
    await page.clock.advance(200)
    expect(polls).toBe(3)
    expect(booting.settled).toBe(true)
    expect((booting.value as ProjectRuntime).initialized).toBe(true)
  })

  it('gives up after 120 s of "initializing" and closes the session', async () => {
    page.server.on('runtime:boot', () => ({ initialized: false, initializing: true }))
    page.server.on('runtime:initialization_status', () => ({ initialized: false, initializing: true }))
    const booting = track(boot())
    await settle()
    await page.clock.advance(119_900)
    expect(booting.settled).toBe(false)
    await page.clock.advance(300)
    expect(booting.error).toEqual(new Error(kStillInitializing))
    const polls = page.server.runtime('initialization_status').length
    expect(polls).toBeGreaterThanOrEqual(1199)
    expect(polls).toBeLessThanOrEqual(1202)
    await settle()
    expect(page.server.runtime('close')).toHaveLength(1)
    expect(runtimeRegistry(top).size).toBe(0)
  })
})

describe('runtime registry', () => {
  it('returns the same runtime to a second boot from the same document', async () => {
    const [first, second] = await Promise.all([boot(), boot()])
    expect(second).toBe(first)
    expect(await boot()).toBe(first)
    expect(page.server.runtime('boot')).toHaveLength(1)
    expect(runtimeRegistry(top).get('project-1')).toMatchObject({ session: first.session, runtime: first, owner: top, document })
  })

  it('refuses the key to another document while the first is alive', async () => {
    const { frame } = addFrame()
    const held = await boot({ window: frame })
    await expect(boot()).rejects.toThrow(kOpenElsewhere)
    expect(page.server.runtime('boot')).toHaveLength(1)
    expect(runtimeRegistry(top).get('project-1')?.runtime).toBe(held)
  })

  it('shares a registry that a frame of another realm created, and the client forgets its entries', async () => {
    const { frame } = addFrame()
    const foreign = new (frame as unknown as { Map: MapConstructor }).Map()
    expect(foreign instanceof Map).toBe(false)
    ;(top as Globals).__QVX_NODE_RUNTIMES__ = foreign
    const held = await boot({ window: frame })
    expect((top as Globals).__QVX_NODE_RUNTIMES__).toBe(foreign)
    await expect(boot()).rejects.toThrow(kOpenElsewhere)
    await page.client.closeSession(held.session)
    expect(foreign.size).toBe(0)
  })

  it('closes the entry of a frame that went away and boots anew', async () => {
    const first = addFrame()
    const stale = await boot({ window: first.frame })
    first.element.remove()
    const second = addFrame()
    const fresh = await boot({ window: second.frame })
    await settle()
    expect(fresh).not.toBe(stale)
    expect(page.server.runtime('close')).toEqual([{ session: stale.session }])
    expect(page.server.runtime('boot').map((data) => data.session)).toEqual([stale.session, fresh.session])
    expect(runtimeRegistry(top).get('project-1')?.runtime).toBe(fresh)
  })

  it('shares the close of a runtime still closing, then starts over when another boot took the key', async () => {
    const { frame } = addFrame()
    const closingOne = await boot({ window: frame })
    let releaseClose!: () => void
    page.server.on('runtime:close', () => new Promise<boolean>((resolve) => (releaseClose = () => resolve(true))))
    void closingOne.teardown()
    await settle()
    // Two boots of this document meet the closing entry; both wait for the one close.
    const a = track(boot())
    const b = track(boot())
    await settle()
    expect(page.server.runtime('close')).toHaveLength(1)
    expect(page.server.runtime('boot')).toHaveLength(1)
    releaseClose()
    await settle()
    expect(a.value).toBeInstanceOf(ProjectRuntime)
    expect(b.value).toBe(a.value)
    expect(page.server.runtime('boot')).toHaveLength(2)
  })

  it('lets a later boot of another document start over and meet the live entry', async () => {
    const stale = addFrame()
    await boot({ window: stale.frame })
    stale.element.remove()
    const one = addFrame()
    const two = addFrame()
    const first = track(boot({ window: one.frame }))
    const second = track(boot({ window: two.frame }))
    await settle()
    expect(first.value).toBeInstanceOf(ProjectRuntime)
    expect(second.error).toEqual(new Error(kOpenElsewhere))
  })
})

describe('actions', () => {
  it.each([
    ['read', 30_000, (r: ProjectRuntime) => r.fs.readFile('/workspace/a')],
    ['readdir', 30_000, (r: ProjectRuntime) => r.fs.readdir('/workspace')],
    ['clock', 30_000, (r: ProjectRuntime) => r.currentTime()],
    ['write', 240_000, (r: ProjectRuntime) => r.fs.writeFile('/workspace/a', 'x')],
    ['write_text', 240_000, (r: ProjectRuntime) => r.writeTextFile('/workspace/a', 'x')],
    ['edit', 240_000, (r: ProjectRuntime) => r.editFile('/workspace/a', 'x', 'y')],
    ['mkdir', 240_000, (r: ProjectRuntime) => r.fs.mkdir('/workspace/d')],
  ])('gives %s %i ms', async (action, limit, run) => {
    const runtime = await boot()
    page.server.on(`runtime:${action}`, () => new Promise(() => undefined))
    const pending = track<unknown>(run(runtime))
    await settle()
    await page.clock.advance(limit - 1)
    expect(pending.settled).toBe(false)
    await page.clock.advance(1)
    expect((pending.error as Error).message).toBe(kCallTimedOut)
  })

  it('gives boot 600 s', async () => {
    page.server.on('runtime:boot', () => new Promise(() => undefined))
    const booting = track(boot())
    await settle()
    await page.clock.advance(599_999)
    expect(booting.settled).toBe(false)
    await page.clock.advance(1)
    expect((booting.error as Error).message).toBe(kCallTimedOut)
  })

  it('sends each action with its data', async () => {
    const runtime = await boot()
    page.server.on('runtime:read', () => [104, 105])
    page.server.on('runtime:readdir', () => [
      { name: 'src', directory: true, file: false, symlink: false },
      { name: 'a.txt', directory: false, file: true, symlink: false },
      { name: 'link', directory: false, file: false, symlink: true },
    ])
    await runtime.fs.writeFile('/workspace/a.bin', new Uint8Array([0, 255, 7]))
    await runtime.fs.writeFile('/workspace/t.txt', 'é')
    expect(await runtime.fs.readFile('/workspace/a.bin', 'utf8')).toBe('hi')
    expect(await runtime.fs.readFile('/workspace/a.bin', { encoding: 'hex' })).toBe('6869')
    expect(await runtime.fs.readFile('/workspace/a.bin')).toEqual(new Uint8Array([104, 105]))
    await runtime.fs.rename('/workspace/a.bin', '/workspace/b.bin')
    await runtime.fs.rm('/workspace/b.bin')
    expect(await runtime.fs.readdir('/workspace')).toEqual(['src', 'a.txt', 'link'])
    const entries = (await runtime.fs.readdir('/workspace', { withFileTypes: true })) as Array<{
      name: string
      isDirectory(): boolean
      isFile(): boolean
      isSymbolicLink(): boolean
    }>
    expect(entries.map((e) => [e.name, e.isDirectory(), e.isFile(), e.isSymbolicLink()])).toEqual([
      ['src', true, false, false],
      ['a.txt', false, true, false],
      ['link', false, false, true],
    ])
    await runtime.readTextFile('/workspace/t.txt')
    await runtime.editFile('/workspace/t.txt', 'a', 'b', true, '/outside/t.txt')
    await runtime.markInitialized()
    const session = runtime.session
    expect(page.server.requests.slice(2).map((frame) => frame.params)).toEqual([
      { action: 'write', data: { session, path: '/workspace/a.bin', bytes: [0, 255, 7] } },
      { action: 'write', data: { session, path: '/workspace/t.txt', bytes: [0xc3, 0xa9] } },
      { action: 'read', data: { session, path: '/workspace/a.bin' } },
      { action: 'read', data: { session, path: '/workspace/a.bin' } },
      { action: 'read', data: { session, path: '/workspace/a.bin' } },
      { action: 'rename', data: { session, path: '/workspace/a.bin', destination: '/workspace/b.bin' } },
      { action: 'remove', data: { session, path: '/workspace/b.bin' } },
      { action: 'readdir', data: { session, path: '/workspace' } },
      { action: 'readdir', data: { session, path: '/workspace' } },
      { action: 'read_text', data: { session, path: '/workspace/t.txt', offsetLine: 1, limitLines: 200 } },
      { action: 'edit', data: { session, path: '/workspace/t.txt', oldText: 'a', newText: 'b', replaceAll: true, approvedPath: '/outside/t.txt' } },
      { action: 'initialized', data: { session } },
    ])
    expect(runtime.initialized).toBe(true)
  })

  it('reads outside files as bytes, UTF-16LE or UTF-8 text', async () => {
    const runtime = await boot()
    page.server.on('runtime:read_external', () => [0x41, 0x00, 0xe4, 0x00])
    expect(await runtime.fs.readExternalFile('/etc/x')).toEqual(new Uint8Array([0x41, 0, 0xe4, 0]))
    expect(await runtime.fs.readExternalFile('/etc/x', 'utf16le')).toBe('Aä')
    expect(await runtime.fs.readExternalFile('/etc/x', 'latin1')).toBe('A\u0000\ufffd\u0000')
    expect(page.server.runtime('read_external')[0]).toEqual({ session: runtime.session, path: '/etc/x' })
  })

  it('watches with the default excludes and content, and stops with unwatch', async () => {
    const runtime = await boot()
    const batches: unknown[] = []
    const stop = await runtime.internal.watchPaths({}, (events) => batches.push(events))
    await runtime.internal.watchPaths({ desktopExcludes: ['dist'], includeContent: false }, () => undefined)
    expect(page.server.runtime('watch')).toEqual([
      { session: runtime.session, excludes: ['node_modules', '.git', 'venv'], includeContent: true },
      { session: runtime.session, excludes: ['dist'], includeContent: false },
    ])
    // The newer listener replaced the first: stopping the first leaves it, but still sends unwatch.
    stop()
    await settle()
    expect(page.server.runtime('unwatch')).toHaveLength(1)
  })

  it('hands file events to the listener with their buffers as bytes', async () => {
    const runtime = await boot()
    const batches: unknown[] = []
    await runtime.internal.watchPaths({}, (events) => batches.push(events))
    page.server.event(runtime.session, {
      type: 'files',
      events: [
        { type: 'change', path: '/workspace/a.txt', buffer: [104, 105], mtime: 0, ino: 0 },
        { type: 'remove_dir', path: '/workspace/d', mtime: 0, ino: 0 },
      ],
    })
    await settle()
    expect(batches).toEqual([
      [
        { type: 'change', path: '/workspace/a.txt', buffer: new Uint8Array([104, 105]), mtime: 0, ino: 0 },
        { type: 'remove_dir', path: '/workspace/d', mtime: 0, ino: 0 },
      ],
    ])
  })

  it('answers the search hooks with their fixed texts', async () => {
    const runtime = await boot()
    await expect(runtime.internal.fileSearch()).rejects.toThrow('Use project file search')
    await expect(runtime.internal.textSearch()).rejects.toThrow('Use project text search')
  })

  it('mounts a tree depth first and refuses a link', async () => {
    const runtime = await boot()
    await runtime.mount({
      src: { directory: { 'main.ts': { file: { contents: 'x' } }, lib: { directory: {} } } },
      'README.md': { file: { contents: new Uint8Array([1]) } },
    })
    expect(page.server.requests.slice(2).map((frame) => [frame.params.action, frame.params.data.path])).toEqual([
      ['mkdir', '/workspace/src'],
      ['write', '/workspace/src/main.ts'],
      ['mkdir', '/workspace/src/lib'],
      ['write', '/workspace/README.md'],
    ])
    await expect(runtime.mount({ link: { file: { symlink: '../x' } } }, { mountPoint: '/workspace/sub/' })).rejects.toThrow(kNoSymlinkImport)
  })
})

describe('readers', () => {
  it('joins the open session on connections of its own, reads over them, and closes only them', async () => {
    page.server.on('runtime:boot', (data) => ({ initialized: true, shared: data.includeEnvironment === false }))
    page.server.on('runtime:read', (data) => bytes(`${data.session}:${data.path}`))
    const runtime = await boot({ project: 'agent:chat-9', agentSession: 'chat-9' })
    const readers = (await Promise.all(runtime.openReaders(3))).filter((reader) => reader !== null)
    expect(readers).toHaveLength(3)
    expect(page.server.sockets).toHaveLength(4)
    const boots = page.server.runtime('boot').slice(1)
    expect(boots.map(({ session: _, ...rest }) => rest)).toEqual(Array(3).fill({ project: 'agent:chat-9', title: 'Demo', agentSession: 'chat-9', includeEnvironment: false }))
    const sessions = new Set(boots.map((data) => data.session))
    expect(sessions.size).toBe(3)
    expect(sessions.has(runtime.session)).toBe(false)

    const answer = new TextDecoder().decode(await readers[1]!.read('/workspace/a.txt'))
    expect(answer).toBe(`${boots[1]!.session}:/workspace/a.txt`)
    for (const reader of readers) reader.close()
    await settle()
    expect(page.server.sockets.map((socket) => socket.readyState)).toEqual([1, 3, 3, 3])
    expect(readers.every((reader) => !reader.usable)).toBe(true)
    // The readers' session ids end with their connections; nothing closes the page's own.
    expect(page.server.runtime('close')).toEqual([])
    await expect(runtime.fs.readFile('/workspace/a.txt', 'utf8')).resolves.toBe(`${runtime.session}:/workspace/a.txt`)
  })

  it('leaves out a reader that would open a session of its own or is refused, and stops one whose read fails', async () => {
    let boots = 0
    page.server.on('runtime:boot', (data) => {
      if (data.includeEnvironment !== false) return { initialized: true, shared: false }
      boots++
      if (boots === 1) return { initialized: true, shared: false }
      if (boots === 2) throw '客户端正在退出'
      return { initialized: true, shared: true }
    })
    const runtime = await boot()
    const readers = (await Promise.all(runtime.openReaders(3))).filter((reader) => reader !== null)
    expect(readers).toHaveLength(1)
    await settle()
    expect(page.server.sockets.filter((socket) => socket.readyState === 1)).toHaveLength(2)

    page.server.on('runtime:read', () => {
      throw '文件不存在'
    })
    await expect(readers[0]!.read('/workspace/gone.txt')).rejects.toThrow('文件不存在')
    expect(readers[0]!.usable).toBe(false)
    readers[0]!.close()
  })

  it('opens none once closed', async () => {
    const runtime = await boot()
    await runtime.teardown()
    expect(runtime.openReaders(2)).toEqual([])
    expect(page.server.sockets).toHaveLength(1)
  })
})

describe('processes', () => {
  it('keeps output that arrives before the spawn answer', async () => {
    const runtime = await boot()
    page.server.on('runtime:spawn', (data) => {
      page.server.event(runtime.session, { type: 'output', id: data.id, bytes: bytes('early ') })
      page.server.event(runtime.session, { type: 'output', id: data.id, bytes: bytes('and on time') })
      return true
    })
    const { handle, id } = await spawn(runtime)
    page.server.event(runtime.session, { type: 'exit', id, code: 0 })
    expect((await readAll(handle.output)).join('')).toBe('early and on time')
    expect(await handle.exit).toBe(0)
    expect(page.server.runtime('spawn')).toEqual([{ session: runtime.session, id, command: 'node', args: ['-v'], options: {} }])
  })

  it.each([
    ['0', 0, 0, 0],
    ['2', 2, 2, 2],
    ['absent', undefined, 1, undefined],
    ['null', null, 1, undefined],
  ])('resolves the exit code %s (and the reported status)', async (_name, code, expected, status) => {
    const runtime = await boot()
    const { handle, id } = await spawn(runtime)
    page.server.event(runtime.session, { type: 'exit', id, ...(code === undefined ? {} : { code }) })
    expect(await handle.exit).toBe(expected)
    expect(await handle.exitStatus).toBe(status)
  })

  it('decodes UTF-8 split across events and flushes the rest at exit', async () => {
    const runtime = await boot()
    const { handle, id } = await spawn(runtime)
    const euro = bytes('€')
    output(runtime, id, [...bytes('a'), euro[0]!])
    output(runtime, id, [euro[1]!, euro[2]!, 0xe2])
    page.server.event(runtime.session, { type: 'exit', id, code: 0 })
    expect((await readAll(handle.output)).join('')).toBe('a€\ufffd')
  })

  it('sends spawn_ssh with the destination, and passes an SSH terminal\'s markers on', async () => {
    const runtime = await boot()
    const marker = '\x1b]777;desktop-port;3000;open;127.0.0.1\x07'
    const { handle, id } = await spawn(runtime, 'ssh', { ssh: { alias: 'box' }, terminal: { rows: 30, cols: 100 } })
    output(runtime, id, marker)
    page.server.event(runtime.session, { type: 'exit', id, code: 0 })
    expect((await readAll(handle.output)).join('')).toBe(marker)
    expect(runtime.activePorts.size).toBe(0)
    expect(page.server.runtime('spawn_ssh')).toEqual([
      { session: runtime.session, id, command: 'ssh', args: ['-v'], options: { ssh: { alias: 'box' }, terminal: { rows: 30, cols: 100 } } },
    ])
  })

  it('forgets a process whose spawn failed and passes the failure on', async () => {
    const runtime = await boot()
    page.server.on('runtime:spawn', () => {
      throw '终端已关闭或标识已存在'
    })
    await expect(runtime.spawn('node')).rejects.toThrow('终端已关闭或标识已存在')
    const id = page.server.runtime('spawn')[0]!.id as string
    // Later output of that id has no process to go to.
    output(runtime, id, 'late')
    await settle()
  })

  it('sends input, resize and kill for the process', async () => {
    const runtime = await boot()
    const { handle, id } = await spawn(runtime)
    const writer = handle.input.getWriter()
    await writer.write('ls\r')
    await handle.resize({ rows: 40, cols: 120 })
    await handle.kill()
    expect(await readAll(handle.stdout)).toEqual([])
    expect(await readAll(handle.stderr)).toEqual([])
    expect(page.server.requests.slice(-3).map((frame) => frame.params)).toEqual([
      { action: 'input', data: { session: runtime.session, id, text: 'ls\r' } },
      { action: 'resize', data: { session: runtime.session, id, rows: 40, cols: 120 } },
      { action: 'kill', data: { session: runtime.session, id } },
    ])
  })
})

describe('ports', () => {
  async function watched() {
    const runtime = await boot()
    const seen: unknown[][] = []
    runtime.on('port', (...args) => seen.push(['port', ...args]))
    runtime.on('server-ready', (...args) => seen.push(['server-ready', ...args]))
    return { runtime, seen }
  }

  it('reports a port once per change and ignores repeats', async () => {
    const { runtime, seen } = await watched()
    for (const event of [
      { port: 3000, state: 'open', host: '127.0.0.1' },
      { port: 3000, state: 'open', host: '127.0.0.1' },
      { port: 4000, state: 'close', host: '127.0.0.1' },
      { port: 3000, state: 'open', host: '[::1]' },
      { port: 3000, state: 'close' },
      { port: 3000, state: 'close' },
      { port: 5000, state: 'open' },
      { state: 'open', host: '127.0.0.1' },
    ]) {
      page.server.event(runtime.session, { type: 'port', ...event })
    }
    await settle()
    expect(seen).toEqual([
      ['port', 3000, 'open', 'http://127.0.0.1:3000'],
      ['server-ready', 3000, 'http://127.0.0.1:3000'],
      ['port', 3000, 'open', 'http://[::1]:3000'],
      ['server-ready', 3000, 'http://[::1]:3000'],
      ['port', 3000, 'close', 'http://127.0.0.1:3000'],
      ['port', 5000, 'open', 'http://127.0.0.1:5000'],
      ['server-ready', 5000, 'http://127.0.0.1:5000'],
    ])
    expect([...runtime.activePorts]).toEqual([[5000, '127.0.0.1']])
  })

  it('takes ports from the markers of a process and closes the open ones at its exit', async () => {
    const { runtime, seen } = await watched()
    const { handle, id } = await spawn(runtime)
    output(runtime, id, 'ready\x1b]777;desktop-port;8080;open;127.0.0.1\x07\x1b]777;desktop-port;9090;open;[::1]\x07!')
    output(runtime, id, '\x1b]777;desktop-port;9090;close;[::1]\x07')
    page.server.event(runtime.session, { type: 'exit', id })
    expect((await readAll(handle.output)).join('')).toBe('ready!')
    expect(await handle.exit).toBe(1)
    expect(seen).toEqual([
      ['port', 8080, 'open', 'http://127.0.0.1:8080'],
      ['server-ready', 8080, 'http://127.0.0.1:8080'],
      ['port', 9090, 'open', 'http://[::1]:9090'],
      ['server-ready', 9090, 'http://[::1]:9090'],
      ['port', 9090, 'close', 'http://[::1]:9090'],
      ['port', 8080, 'close', 'http://127.0.0.1:8080'],
    ])
    expect(runtime.activePorts.size).toBe(0)
  })

  it('forwards status messages', async () => {
    const runtime = await boot()
    const messages: unknown[] = []
    runtime.on('status', (message) => messages.push(message))
    page.server.event(runtime.session, { type: 'status', message: '正在下载 Node.js' })
    await settle()
    expect(messages).toEqual(['正在下载 Node.js'])
  })
})

describe('teardown', () => {
  it('ends every process with 1, closes the session once and refuses later actions', async () => {
    const runtime = await boot()
    const one = await spawn(runtime)
    const two = await spawn(runtime)
    const stop = await runtime.internal.watchPaths({}, () => undefined)
    const first = runtime.teardown()
    expect(runtime.teardown()).toBe(first)
    await first
    expect(await one.handle.exit).toBe(1)
    expect(await two.handle.exit).toBe(1)
    expect(await one.handle.exitStatus).toBeUndefined()
    expect(await readAll(one.handle.output)).toEqual([])
    expect(page.server.runtime('close')).toEqual([{ session: runtime.session }])
    expect(runtimeRegistry(top).size).toBe(0)
    const before = page.server.requests.length
    await expect(runtime.fs.readFile('/workspace/a')).rejects.toThrow(kRequestDisconnected)
    await expect(runtime.currentTime()).rejects.toThrow(kRequestDisconnected)
    await expect(runtime.spawn('node')).rejects.toThrow(kRuntimeClosed)
    await one.handle.kill()
    await one.handle.resize({ rows: 1, cols: 1 })
    stop()
    await settle()
    expect(page.server.requests.length).toBe(before)
  })

  it('fails a torn-down boot with the English text in the English interface', async () => {
    setLanguage('en-US')
    try {
      let answer!: (value: unknown) => void
      page.server.on('runtime:boot', () => new Promise((resolve) => (answer = resolve)))
      const booting = track(boot())
      await settle()
      void runtimeRegistry(top).get('project-1')!.runtime.teardown()
      answer({ initialized: true, initializing: false })
      await settle()
      expect(booting.error).toEqual(new Error('Project closed'))
      // A text without an English value is shown as it is.
      page.server.on('runtime:boot', () => ({ initialized: true, initializing: false }))
      const closed = await boot({ project: 'p2' })
      await closed.teardown()
      await expect(closed.fs.mkdir('/workspace/x')).rejects.toThrow(kRequestDisconnected)
    } finally {
      setLanguage('zh-CN')
    }
  })

  it('tears down on pagehide of the booting window', async () => {
    const { frame } = addFrame()
    const runtime = await boot({ window: frame })
    const { handle } = await spawn(runtime)
    frame.dispatchEvent(new Event('pagehide'))
    expect(await handle.exit).toBe(1)
    await settle()
    expect(runtime.closed).toBe(true)
    expect(page.server.runtime('close')).toEqual([{ session: runtime.session }])
  })

  it('reports a lost connection as "error" and tears down without sending close', async () => {
    const runtime = await boot()
    const errors: unknown[] = []
    runtime.on('error', (error) => errors.push(error))
    const { handle } = await spawn(runtime)
    page.server.drop()
    expect(await handle.exit).toBe(1)
    await settle()
    expect(errors.map((error) => (error as Error).message)).toEqual([kConnectFailed])
    expect(runtime.closed).toBe(true)
    expect(page.server.runtime('close')).toEqual([])
    expect(runtimeRegistry(top).size).toBe(0)
  })

  it('fails a boot that was torn down while it waited, with "项目已关闭"', async () => {
    let answer!: (value: unknown) => void
    page.server.on('runtime:boot', () => new Promise((resolve) => (answer = resolve)))
    const booting = track(boot())
    await settle()
    const runtime = runtimeRegistry(top).get('project-1')!.runtime
    void runtime.teardown()
    answer({ initialized: true, initializing: false })
    await settle()
    expect(booting.error).toEqual(new Error(kProjectClosed))
    expect(page.server.runtime('close')).toHaveLength(1)
  })
})

describe('texts', () => {
  it('has the English value of "项目已关闭"', async () => {
    const { translate } = await import('../../src/i18n')
    expect(translate(kProjectClosed, {}, 'en-US')).toBe('Project closed')
  })
})

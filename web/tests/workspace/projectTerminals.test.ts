// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ProjectRuntime } from '../../src/runtime/projectRuntime'
import { setLanguage } from '../../src/shared/appSetting'
import type { TerminalEmulator } from '../../src/workspace/terminals/emulator'
import {
  ProjectTerminals,
  kLocalTerminalRequired,
  kProjectClosed,
  kTerminalNotFound,
} from '../../src/workspace/terminals/projectTerminals'
import { chineseTopWindow, installPage, runtimeClock, settle, type Page } from '../runtime/memoryBridge'

/** An emulator that records what is written and lets the test type. */
class FakeEmulator implements TerminalEmulator {
  cols = 0
  rows = 0
  written = ''
  disposed = false
  private dataListener: ((data: string) => void) | undefined
  resizeListener: ((size: { cols: number; rows: number }) => void) | undefined
  write(data: string) {
    this.written += data
  }
  onData(listener: (data: string) => void) {
    this.dataListener = listener
  }
  onResize(listener: (size: { cols: number; rows: number }) => void) {
    this.resizeListener = listener
  }
  type(data: string) {
    this.dataListener?.(data)
  }
  open() {}
  fit() {}
  clear() {
    this.written = ''
  }
  focus() {}
  dispose() {
    this.disposed = true
  }
}

let page: Page
let top: Window
let runtime: ProjectRuntime
let emulators: FakeEmulator[]
let manager: ProjectTerminals

beforeAll(() => {
  top = chineseTopWindow()
})
afterAll(() => {
  setLanguage('system')
})

beforeEach(async () => {
  page = installPage(top)
  runtime = await ProjectRuntime.boot('p1', 'Demo', undefined, 'p1', false, { window: top, clock: runtimeClock(page.clock) })
  emulators = []
  manager = new ProjectTerminals(() => runtime, {
    emulator: () => {
      const e = new FakeEmulator()
      emulators.push(e)
      return e
    },
    frame: (work) => work(),
    windows: false,
    now: () => 1700000000000,
    random: (() => {
      let n = 0
      return () => (++n) / 1000
    })(),
  })
})

afterEach(async () => {
  await runtime.teardown(false)
  await settle()
  delete (top as any).__QVX_NODE_RUNTIMES__
  delete (top as any).__QVX_BRIDGE_CLIENT__
})

function output(id: string, text: string): void {
  page.server.event(runtime.session, { type: 'output', id, bytes: [...new TextEncoder().encode(text)] })
}
function exit(id: string, code?: number): void {
  page.server.event(runtime.session, { type: 'exit', id, code })
}
function spawns() {
  return page.server.runtime('spawn').concat(page.server.runtime('spawn_ssh'))
}

describe('creating terminals', () => {
  it('spawns an interactive bash with the default size and names the terminals in turn', async () => {
    const first = await manager.createTerminal()
    const second = await manager.createTerminal('Development')
    expect(spawns().map((s) => [s.command, s.args, s.options])).toEqual([
      ['/bin/bash', ['--noprofile', '--norc', '-i'], { interactiveShell: true, terminal: { cols: 80, rows: 15 } }],
      ['/bin/bash', ['--noprofile', '--norc', '-i'], { interactiveShell: true, terminal: { cols: 80, rows: 15 } }],
    ])
    expect([first.name, second.name]).toEqual(['Terminal 1', 'Development'])
    expect(first.id).toMatch(/^term_1700000000000_[0-9a-z]+$/)
    expect(manager.list.map((t) => t.active)).toEqual([false, true])
  })

  it('opens an SSH terminal with spawn_ssh, named after the host, and refuses commands in it', async () => {
    const ssh = { source: 'openssh', alias: 'box', label: 'Build box' }
    const terminal = await manager.createTerminal(undefined, ssh)
    expect((page.server.runtime('spawn_ssh')[0]!.options as { ssh?: unknown }).ssh).toEqual(ssh)
    expect(terminal.name).toBe('Build box')
    await expect(manager.executeCommand(terminal.id, 'ls')).rejects.toThrow(kLocalTerminalRequired)
  })

  it('writes shell output to the emulator and typed data to the shell', async () => {
    const terminal = await manager.createTerminal()
    output(terminal.process!.id, '\x1b]654;interactive\x07$ ')
    await settle()
    expect(emulators[0]!.written).toBe('\x1b]654;interactive\x07$ ')
    emulators[0]!.type('ls\r')
    await settle()
    expect(page.server.runtime('input')).toEqual([{ session: runtime.session, id: terminal.process!.id, text: 'ls\r' }])
  })

  it('kills the shell and fails "项目已关闭" when the manager is destroyed during the spawn', async () => {
    let answer!: () => void
    page.server.on('runtime:spawn', () => new Promise<boolean>((resolve) => (answer = () => resolve(true))))
    const creating = manager.createTerminal().catch((error: Error) => error.message)
    await settle()
    manager.destroy()
    answer()
    expect(await creating).toBe(kProjectClosed)
    expect(page.server.runtime('kill').length).toBe(1)
    expect(emulators[0]!.disposed).toBe(true)
    expect(manager.list).toEqual([])
  })

  it('activates an existing local terminal by name instead of creating one', async () => {
    const dev = await manager.getOrCreateTerminal('Development')
    await manager.createTerminal()
    expect((await manager.getOrCreateTerminal('Development')).id).toBe(dev.id)
    expect(manager.active?.id).toBe(dev.id)
    expect(spawns().length).toBe(2)
  })

  it('closes a terminal with its processes and activates the first one', async () => {
    const a = await manager.createTerminal()
    const b = await manager.createTerminal()
    manager.closeTerminal(b.id)
    await settle()
    expect(page.server.runtime('kill').map((k) => k.id)).toEqual([b.process!.id])
    expect(manager.active?.id).toBe(a.id)
  })

  it('leaves processes running when destroyed without stopping them', async () => {
    await manager.createTerminal()
    manager.destroy({ stopProcesses: false })
    await settle()
    expect(page.server.runtime('kill')).toEqual([])
    expect(emulators[0]!.disposed).toBe(true)
  })

  it('leaves the table at once when released and is destroyed later', async () => {
    const options = { emulator: () => new FakeEmulator(), frame: (work: () => void) => work() }
    const first = ProjectTerminals.of('p-release', () => runtime, options)
    await first.createTerminal()
    let pending: (() => void) | undefined
    first.release('p-release', { stopProcesses: false }, (work) => (pending = work))
    const second = ProjectTerminals.of('p-release', () => runtime, options)
    expect(second).not.toBe(first)
    expect(first.list.length).toBe(1)
    pending!()
    expect(first.list.length).toBe(0)
    second.release('p-release')
  })

  it('sends emulator resizes to the shell and to the running command', async () => {
    const terminal = await manager.createTerminal()
    const running = manager.executeCommand(terminal.id, 'sleep 9')
    await settle()
    emulators[0]!.resizeListener!({ cols: 120, rows: 30 })
    await settle()
    expect(page.server.runtime('resize').map((r) => [r.rows, r.cols])).toEqual([[30, 120], [30, 120]])
    exit(spawns()[1]!.id, 0)
    await running
  })
})

describe('an ended shell', () => {
  it('is marked with the host\'s exit code, takes no input, is not killed on close', async () => {
    const terminal = await manager.createTerminal()
    let changes = 0
    manager.subscribe(() => changes++)
    output(terminal.process!.id, 'logout\r\n')
    exit(terminal.process!.id, 3)
    await settle()
    expect(terminal.ended).toEqual({ code: 3 })
    expect(changes).toBeGreaterThan(0)
    expect(emulators[0]!.written).toBe('logout\r\n\x1b[?25l')
    emulators[0]!.type('ls\r')
    emulators[0]!.resizeListener!({ cols: 100, rows: 20 })
    await settle()
    expect(page.server.runtime('input')).toEqual([])
    expect(page.server.runtime('resize')).toEqual([])
    manager.closeTerminal(terminal.id)
    await settle()
    expect(page.server.runtime('kill')).toEqual([])
    expect(manager.list).toEqual([])
  })

  it.each([
    ['an exit without a code', (id: string) => exit(id)],
    ['the runtime closing first', () => void runtime.teardown(false)],
  ])('is marked without a code after %s', async (_name, end) => {
    const terminal = await manager.createTerminal()
    end(terminal.process!.id)
    await settle()
    expect(terminal.ended).toEqual({})
  })

  it('starts again in the same tab and emulator: typing goes to the new shell', async () => {
    const terminal = await manager.createTerminal('Development')
    const first = terminal.process!.id
    await manager.restartTerminal(terminal.id)
    expect(spawns().length).toBe(1)
    exit(first, 0)
    await settle()
    await manager.restartTerminal(terminal.id)
    expect(spawns().map((s) => [s.command, s.args, s.options])).toEqual([
      ['/bin/bash', ['--noprofile', '--norc', '-i'], { interactiveShell: true, terminal: { cols: 80, rows: 15 } }],
      ['/bin/bash', ['--noprofile', '--norc', '-i'], { interactiveShell: true, terminal: { cols: 80, rows: 15 } }],
    ])
    const second = terminal.process!.id
    expect(second).not.toBe(first)
    expect(terminal.ended).toBeUndefined()
    expect([manager.list.length, terminal.name, terminal.active, emulators.length]).toEqual([1, 'Development', true, 1])
    output(second, '$ ')
    emulators[0]!.type('pwd\r')
    await settle()
    expect(emulators[0]!.written).toBe('\x1b[?25l\x1b[?25h\r\n$ ')
    expect(page.server.runtime('input')).toEqual([{ session: runtime.session, id: second, text: 'pwd\r' }])
    exit(second, 1)
    await settle()
    expect(terminal.ended).toEqual({ code: 1 })
  })

  it('restarts an SSH terminal with spawn_ssh to its host', async () => {
    const ssh = { source: 'openssh', alias: 'box' }
    const terminal = await manager.createTerminal(undefined, ssh)
    exit(terminal.process!.id, 255)
    await settle()
    await manager.restartTerminal(terminal.id)
    expect(page.server.runtime('spawn_ssh').map((s) => (s.options as { ssh?: unknown }).ssh)).toEqual([ssh, ssh])
  })

  it('fails "项目已关闭" and kills the new shell when the terminal closes during the restart', async () => {
    const terminal = await manager.createTerminal()
    exit(terminal.process!.id, 0)
    await settle()
    let answer!: () => void
    page.server.on('runtime:spawn', () => new Promise<boolean>((resolve) => (answer = () => resolve(true))))
    const restarting = manager.restartTerminal(terminal.id).catch((error: Error) => error.message)
    await settle()
    manager.closeTerminal(terminal.id)
    answer()
    expect(await restarting).toBe(kProjectClosed)
    expect(page.server.runtime('kill').map((k) => k.id)).toEqual([spawns()[1]!.id])
    await expect(manager.restartTerminal(terminal.id)).rejects.toThrow(`${kTerminalNotFound}${terminal.id}`)
  })
})

describe('executeCommand', () => {
  it('shows the command, runs it with bash -lc and answers the exit code', async () => {
    const terminal = await manager.createTerminal()
    const running = manager.executeCommand(terminal.id, 'echo hi', { exceptionExit: false })
    await settle()
    const spawn = spawns()[1]!
    expect([spawn.command, spawn.args, spawn.options]).toEqual([
      '/bin/bash',
      ['-lc', 'echo hi'],
      { terminal: { cols: 80, rows: 15 }, stderr: true, stdout: true, env: { npm_config_yes: true } },
    ])
    output(spawn.id, 'hi\r\n')
    exit(spawn.id, 3)
    expect(await running).toBe(3)
    expect(emulators[0]!.written).toBe('\x1b[90m$ echo hi\x1b[0m\r\nhi\r\n')
    expect(terminal.executing).toBe(false)
  })

  it('fails a non-zero exit with the exit text and goes on with the next command', async () => {
    const terminal = await manager.createTerminal()
    const first = manager.executeCommand(terminal.id, 'false').catch((error: Error) => error.message)
    const second = manager.executeCommand(terminal.id, 'true', { showCommand: false })
    await settle()
    expect(spawns().length).toBe(2)
    exit(spawns()[1]!.id, 1)
    expect(await first).toBe('false failed with exit code 1')
    await settle()
    expect(spawns().length).toBe(3)
    exit(spawns()[2]!.id, 0)
    expect(await second).toBe(0)
    expect(emulators[0]!.written).toBe('\x1b[90m$ false\x1b[0m\r\n')
  })

  it('cleans spinner characters from npm output only', async () => {
    const terminal = await manager.createTerminal()
    for (const command of ['npm install', 'npm-x install']) {
      emulators[0]!.clear()
      const running = manager.executeCommand(terminal.id, command, { showCommand: false })
      await settle()
      const id = spawns().at(-1)!.id
      output(id, 'added 1 package|/\r\n')
      exit(id, 0)
      await running
      expect(emulators[0]!.written, command).toBe(command === 'npm install' ? 'added 1 package\r\n' : 'added 1 package|/\r\n')
    }
  })

  it('routes Ctrl-C to the running command and other keys to its input, then back to the shell', async () => {
    const terminal = await manager.createTerminal()
    const running = manager.executeCommand(terminal.id, 'npm run dev', { exceptionExit: false })
    await settle()
    const command = spawns()[1]!.id
    emulators[0]!.type('y\r')
    emulators[0]!.type('\x03')
    await settle()
    expect(page.server.runtime('input').map((i) => [i.id, i.text])).toEqual([[command, 'y\r']])
    expect(page.server.runtime('kill').map((k) => k.id)).toEqual([command])
    exit(command, 130)
    expect(await running).toBe(130)
    emulators[0]!.type('\x03')
    await settle()
    expect(page.server.runtime('input').map((i) => [i.id, i.text]).at(-1)).toEqual([terminal.process!.id, '\x03'])
    expect(page.server.runtime('kill').length).toBe(1)
  })

  it('kills the command when its signal aborts', async () => {
    const terminal = await manager.createTerminal()
    const abort = new AbortController()
    const running = manager.executeCommand(terminal.id, 'sleep 60', { signal: abort.signal, exceptionExit: false })
    await settle()
    abort.abort()
    await settle()
    const command = spawns()[1]!.id
    expect(page.server.runtime('kill').map((k) => k.id)).toEqual([command])
    exit(command)
    expect(await running).toBe(1)
  })

  it('fails for an unknown terminal', async () => {
    await expect(manager.executeCommand('term_x', 'ls')).rejects.toThrow(`${kTerminalNotFound}term_x`)
  })
})

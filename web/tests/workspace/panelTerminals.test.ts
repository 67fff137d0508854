// @vitest-environment jsdom
// The workspace panel with its terminals, mounted and unmounted as the routes do it: each mount
// gets a terminal manager of its own over the runtime of its own container.
import { describe, expect, it, vi } from 'vitest'
import type { RuntimeProcess } from '../../src/runtime/projectRuntime'
import { ProjectContainer } from '../../src/workspace/container'
import { MemoryBackend, ProjectFileCache } from '../../src/workspace/fileCache'
import { ProjectTabs } from '../../src/workspace/tabs'
import type { TerminalEmulator } from '../../src/workspace/terminals/emulator'
import { ProjectTerminals } from '../../src/workspace/terminals/projectTerminals'
import { memoryStore } from '../../src/workspace/unsynced'
import WorkspacePanel from '../../src/workspace/WorkspacePanel.vue'
import { flush, mountApp, unmountApp, useMountedApp } from '../support/mountedApp'
import { DiskRuntime, seed, tempFolder } from './diskRuntime'

/** The emulators the panel made, in order: what they showed, the typing they pass on, whether disposed. */
const emulators: Array<{ shown: string; type: (data: string) => void; disposed: boolean }> = []

// jsdom has no layout for xterm.js: the panel gets an emulator that records what it shows.
vi.mock('../../src/workspace/terminals/emulator', () => ({
  createXtermEmulator: (): TerminalEmulator => {
    const record = { shown: '', type: (_data: string) => {}, disposed: false }
    emulators.push(record)
    return {
      cols: 80,
      rows: 24,
      write: (data) => void (record.shown += data),
      onData: (listener) => void (record.type = listener),
      onResize() {},
      open() {},
      fit() {},
      clear() {},
      focus() {},
      dispose: () => void (record.disposed = true),
    }
  },
}))

useMountedApp(() => {
  for (const container of ProjectContainer.containers.values()) container.destroy()
  ProjectContainer.containers.clear()
  ProjectTabs.contentTabs.clear()
  ProjectTerminals.terminals.clear()
  emulators.length = 0
})

globalThis.requestAnimationFrame ??= ((callback: FrameRequestCallback) => setTimeout(() => callback(0), 0)) as unknown as typeof requestAnimationFrame

/** A shell that echoes its input; `killed` is set by kill. */
function echoShell(id: string): RuntimeProcess & { killed: boolean } {
  let controller!: ReadableStreamDefaultController<string>
  const output = new ReadableStream<string>({ start: (c) => void (controller = c) })
  const shell = {
    id,
    killed: false,
    output,
    exit: new Promise<number>(() => {}),
    exitStatus: new Promise<number | undefined>(() => {}),
    stdout: new ReadableStream<string>(),
    stderr: new ReadableStream<string>(),
    input: new WritableStream<string>({ write: (chunk) => controller.enqueue(`echo:${chunk}`) }),
    kill: async () => void (shell.killed = true),
    resize: async () => {},
  }
  return shell
}

/** A runtime over a real folder whose shells echo; it counts the shells it started. */
class ShellRuntime extends DiskRuntime {
  readonly shells: Array<RuntimeProcess & { killed: boolean }> = []
  override async spawn(): Promise<never> {
    if (this.closed) throw new Error('运行环境已关闭')
    const shell = echoShell(`p${this.shells.length + 1}`)
    this.shells.push(shell)
    return shell as never
  }
  async listSshHosts() {
    return []
  }
}

/** The container the next panel of `name` obtains, over a new runtime of `folder`. */
function prepare(name: string, folder: string): ShellRuntime {
  const runtime = new ShellRuntime(folder)
  ProjectContainer.containers.set(
    name,
    new ProjectContainer(name, 'Demo', {
      cache: ProjectFileCache.over(new MemoryBackend()),
      store: memoryStore(),
      mobile: false,
      batchMs: 5,
      boot: async () => runtime,
    }),
  )
  return runtime
}

/** Resolves after the page's next animation frame has run. */
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))

const tabNames = (root: HTMLElement) => [...root.querySelectorAll('[data-testid="terminal-panel"] [role="tab"]')].map((tab) => tab.getAttribute('data-terminal'))

describe('the workspace panel\'s terminals across unmounts', () => {
  it('gives every mount a working terminal and a new one from "+", and lets go of the old at unmount', async () => {
    const folder = tempFolder()
    seed(folder, { '.quorvane-initialized': '' })
    for (let round = 1; round <= 3; round++) {
      const runtime = prepare('p1', folder)
      const root = mountApp(WorkspacePanel, { embedded: true, mobile: false, pname: 'p1' })
      await flush(10)
      expect(tabNames(root), `round ${round}`).toEqual(['Terminal 1'])
      expect(runtime.shells, `round ${round}`).toHaveLength(1)
      const shown = emulators[emulators.length - 1]!
      shown.type('ls\r')
      await flush(3)
      expect(shown.shown, `round ${round}`).toContain('echo:ls\r')

      ;(root.querySelector('[data-action="new-terminal"]') as HTMLButtonElement).click()
      await flush(2)
      ;(root.querySelector('[data-action="local-terminal"]') as HTMLElement).click()
      await flush(5)
      expect(root.querySelector('[data-testid="terminal-panel"]')!.textContent).not.toContain('终端启动失败')
      expect(tabNames(root), `round ${round}`).toEqual(['Terminal 1', 'Terminal 2'])
      expect(runtime.shells, `round ${round}`).toHaveLength(2)

      const mine = ProjectTerminals.terminals.get('p1')
      const panelEmulators = emulators.slice(-2)
      unmountApp()
      // The manager leaves the table with the panel; its terminals go on the next frame,
      // their shells left running (this is no agent directory).
      expect(ProjectTerminals.terminals.get('p1')).toBeUndefined()
      expect(mine?.list).toHaveLength(2)
      await nextFrame()
      expect(mine?.list).toHaveLength(0)
      expect(panelEmulators.map((emulator) => emulator.disposed)).toEqual([true, true])
      expect(runtime.shells.map((shell) => shell.killed)).toEqual([false, false])
    }
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import type { TerminalEmulator } from '../../src/workspace/terminals/emulator'
import { ProjectTerminals, type SshHost, type TerminalRuntime } from '../../src/workspace/terminals/projectTerminals'
import TerminalPanel from '../../src/workspace/terminals/TerminalPanel.vue'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()

const quietEmulator = (): TerminalEmulator => ({
  cols: 0,
  rows: 0,
  write() {},
  onData() {},
  onResize() {},
  open() {},
  fit() {},
  clear() {},
  focus() {},
  dispose() {},
})

/** A runtime whose spawns succeed with a process that never ends, or fail with `spawnError`. */
function fakeRuntime(spawnError?: string): TerminalRuntime & { spawned: string[] } {
  const spawned: string[] = []
  return {
    spawned,
    async spawn(command) {
      if (spawnError) throw new Error(spawnError)
      spawned.push(command)
      return {
        id: `p${spawned.length}`,
        output: new ReadableStream<string>(),
        exit: new Promise<number>(() => {}),
        stdout: new ReadableStream<string>(),
        stderr: new ReadableStream<string>(),
        input: new WritableStream<string>(),
        kill: async () => {},
        resize: async () => {},
      }
    },
    listSshHosts: async () => [],
  }
}

function mount(options: { ready: boolean; hosts: () => Promise<SshHost[]>; spawnError?: string }) {
  const runtime = fakeRuntime(options.spawnError)
  const manager = new ProjectTerminals(() => runtime, { emulator: quietEmulator, frame: (work) => work() })
  const root = mountApp(TerminalPanel, { manager, ready: options.ready, listSshHosts: options.hosts })
  const find = (selector: string) => root.querySelector<HTMLElement>(selector)
  const menuItems = () => [...root.querySelectorAll('[data-testid="terminal-menu"] li')].map((li) => [li.textContent, li.getAttribute('aria-disabled') === 'true'])
  return { root, find, manager, runtime, menuItems }
}

describe('TerminalPanel', () => {
  it('creates a local terminal once the runtime is ready and names its tab', async () => {
    const { root, runtime } = mount({ ready: true, hosts: async () => [] })
    await flush(3)
    expect(runtime.spawned).toEqual(['/bin/bash'])
    expect([...root.querySelectorAll('[role="tab"]')].map((tab) => tab.textContent?.trim())).toEqual(['Terminal 1'])
  })

  it('keeps "新建终端" disabled while the runtime is not ready, and creates nothing', async () => {
    const { find, runtime } = mount({ ready: false, hosts: async () => [] })
    await flush(3)
    expect(find('[data-action="new-terminal"]')!.hasAttribute('disabled')).toBe(true)
    expect(find('[data-action="new-terminal"]')!.getAttribute('title')).toBe('新建终端')
    expect(runtime.spawned).toEqual([])
  })

  it.each([
    ['while the hosts are read', () => new Promise<SshHost[]>(() => {}), [['正在读取 SSH 配置', true]]],
    ['when they cannot be read', async () => Promise.reject(new Error('x')), [['无法读取 SSH 配置', true]]],
    ['when none is configured', async () => [], [['未配置 SSH 主机', true]]],
    [
      'with hosts, by label else alias',
      async () => [
        { source: 'openssh', alias: 'a', label: 'Build box' },
        { source: 'vscode', alias: 'b', label: '' },
      ],
      [['Build box', false], ['b', false]],
    ],
  ])('lists the menu %s', async (_name, hosts, expected) => {
    const { find, menuItems } = mount({ ready: true, hosts })
    await flush(3)
    find('[data-action="new-terminal"]')!.click()
    await flush(3)
    expect(menuItems()).toEqual([['本地终端', false], ['SSH 终端', true], ...expected])
  })

  it('shows "终端启动失败" with the host\'s text when the shell cannot start', async () => {
    const { find } = mount({ ready: true, hosts: async () => [], spawnError: '终端工作目录不存在或不是文件夹' })
    await flush(3)
    expect(find('[role="alert"]')!.textContent).toBe('终端启动失败 终端工作目录不存在或不是文件夹')
  })

  it('shows close buttons only with more than one terminal, and "Clear Terminal"', async () => {
    const { root, find, manager } = mount({ ready: true, hosts: async () => [] })
    await flush(3)
    expect(root.querySelectorAll('.qvx-terminals__close').length).toBe(0)
    await manager.createTerminal()
    await flush(2)
    expect(root.querySelectorAll('.qvx-terminals__close').length).toBe(2)
    expect(find('[data-action="clear-terminal"]')!.getAttribute('title')).toBe('Clear Terminal')
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { setLanguage } from '../../src/shared/appSetting'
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

/**
 * A runtime whose spawns succeed with a process that runs until the test ends it
 * (`end[n](code)`, the host's exit code or undefined when it gave none), or fail with `spawnError`.
 */
function fakeRuntime(spawnError?: string): TerminalRuntime & { spawned: string[]; end: Array<(code?: number) => void> } {
  const spawned: string[] = []
  const end: Array<(code?: number) => void> = []
  return {
    spawned,
    end,
    async spawn(command) {
      if (spawnError) throw new Error(spawnError)
      spawned.push(command)
      let resolve!: (code: number | undefined) => void
      const exitStatus = new Promise<number | undefined>((done) => (resolve = done))
      end.push(resolve)
      return {
        id: `p${spawned.length}`,
        output: new ReadableStream<string>(),
        exit: exitStatus.then((code) => code ?? 1),
        exitStatus,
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

  it('offers to close every terminal, the only one too, and "Clear Terminal"', async () => {
    const { root, find, manager } = mount({ ready: true, hosts: async () => [] })
    await flush(3)
    expect(root.querySelectorAll('[role="tab"] [data-action="close-terminal"]').length).toBe(1)
    await manager.createTerminal()
    await flush(2)
    expect(root.querySelectorAll('[role="tab"] [data-action="close-terminal"]').length).toBe(2)
    expect(find('[data-action="close-terminal"]')!.getAttribute('aria-label')).toBe('Close Terminal')
    expect(find('[data-action="clear-terminal"]')!.getAttribute('title')).toBe('Clear Terminal')
  })

  it('closing the last terminal leaves "没有打开的终端" and a focused button that opens a new one', async () => {
    const { root, find, runtime } = mount({ ready: true, hosts: async () => [] })
    await flush(3)
    find('[data-action="close-terminal"]')!.click()
    await flush(2)
    expect(root.querySelectorAll('[role="tab"]').length).toBe(0)
    expect(find('[data-testid="terminal-empty"] p')!.textContent).toBe('没有打开的终端')
    const open = find('[data-action="open-terminal"]')!
    expect(open.textContent?.trim()).toBe('新建终端')
    expect(document.activeElement).toBe(open)
    open.click()
    await flush(3)
    expect(runtime.spawned.length).toBe(2)
    expect([...root.querySelectorAll('[role="tab"]')].map((tab) => tab.textContent?.trim())).toEqual(['Terminal 1'])
    expect(find('[data-testid="terminal-empty"]')).toBeNull()
  })

  it.each([
    ['zh-CN', 0, '进程已结束（退出码 0）', '重新启动'],
    ['zh-CN', 130, '进程已结束（退出码 130）', '重新启动'],
    ['zh-CN', undefined, '进程已结束', '重新启动'],
    ['en-US', 2, 'Process ended (exit code 2)', 'Restart'],
    ['en-US', undefined, 'Process ended', 'Restart'],
  ] as const)('in %s a shell ended with %s says "%s" and "%s" starts it again in its tab', async (language, code, text, restart) => {
    setLanguage(language)
    try {
      const { root, find, manager, runtime } = mount({ ready: true, hosts: async () => [] })
      await flush(3)
      expect(find('[data-testid="terminal-ended"]')).toBeNull()
      runtime.end[0]!(code)
      await flush(2)
      expect(find('[data-testid="terminal-ended"] span')!.textContent).toBe(text)
      expect(find('[data-testid="terminal-ended-mark"]')!.getAttribute('title')).toBe(text)
      const button = find('[data-action="restart-terminal"]')!
      expect(button.textContent?.trim()).toBe(restart)
      button.click()
      await flush(3)
      expect(runtime.spawned.length).toBe(2)
      expect(manager.list.length).toBe(1)
      expect(root.querySelectorAll('[role="tab"]').length).toBe(1)
      expect(find('[data-testid="terminal-ended"]')).toBeNull()
      expect(find('[data-testid="terminal-ended-mark"]')).toBeNull()
    } finally {
      setLanguage('zh-CN')
    }
  })
})

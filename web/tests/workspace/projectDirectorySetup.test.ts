// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import ProjectDirectorySetup from '../../src/runtime/ProjectDirectorySetup.vue'
import type { DirectoryCaller } from '../../src/runtime/projectDirectorySetup'
import { flush as flushRounds, mountApp, unmountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()

/** A bridge whose project_directory_change answers when the test says so. */
function bridge() {
  const calls: unknown[][] = []
  let settle: { resolve(value: unknown): void; reject(error: unknown): void } | undefined
  const caller: DirectoryCaller = {
    call(...args: unknown[]) {
      calls.push(args)
      return new Promise((resolve, reject) => (settle = { resolve, reject })) as never
    },
  }
  return {
    caller,
    calls,
    answer: async (value: unknown) => {
      settle!.resolve(value)
      await flush()
    },
    refuse: async (error: unknown) => {
      settle!.reject(error)
      await flush()
    },
  }
}

const flush = () => flushRounds(3)

async function mount() {
  const fake = bridge()
  const events: string[] = []
  const root = mountApp(ProjectDirectorySetup, { bridge: fake.caller, onReady: () => events.push('ready'), onCancel: () => events.push('cancel') })
  await flush()
  const overlay = root.querySelector<HTMLElement>('[data-testid="project-directory-setup"]')!
  const choose = root.querySelector<HTMLButtonElement>('[data-action="choose"]')!
  const cancel = root.querySelector<HTMLButtonElement>('[data-action="cancel"]')!
  const press = async (key: string, shiftKey = false) => {
    const target = (document.activeElement as HTMLElement | null) ?? overlay
    target.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }))
    await flush()
  }
  return { fake, events, root, overlay, choose, cancel, press }
}

describe('ProjectDirectorySetup', () => {
  it('shows its texts in a modal above everything, the choice focused', async () => {
    const { root, overlay, choose, cancel } = await mount()
    expect(overlay.style.zIndex).toBe('2147483647')
    const dialog = root.querySelector('[role="dialog"]')!
    expect(dialog.getAttribute('aria-modal')).toBe('true')
    expect(dialog.querySelector('h2')?.textContent).toBe('为项目选一个保存位置')
    expect([...dialog.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      '生成的代码、项目文件和安装的依赖都会保存在这个文件夹里，关闭客户端后也会保留。',
      '所有项目共用一个保存位置，每个项目使用独立子文件夹。',
      '只需设置一次，以后可在「设置 → 项目保存路径」中更改。',
    ])
    expect([cancel.textContent?.trim(), choose.textContent?.trim()]).toEqual(['暂不打开', '选择文件夹并继续'])
    expect(document.activeElement).toBe(choose)
  })

  it.each([
    ['Tab from the choice', 'choose', false, 'cancel'],
    ['Tab from the cancel button', 'cancel', false, 'choose'],
    ['Shift+Tab from the choice', 'choose', true, 'cancel'],
    ['Shift+Tab from the cancel button', 'cancel', true, 'choose'],
  ])('moves the focus between the two buttons only: %s', async (_name, from, shift, to) => {
    const dialog = await mount()
    ;(from === 'choose' ? dialog.choose : dialog.cancel).focus()
    await dialog.press('Tab', shift)
    expect(document.activeElement).toBe(to === 'choose' ? dialog.choose : dialog.cancel)
    await dialog.press('Tab', shift)
    expect(document.activeElement).toBe(from === 'choose' ? dialog.choose : dialog.cancel)
  })

  it('cancels on Escape and on "暂不打开"', async () => {
    const first = await mount()
    await first.press('Escape')
    expect(first.events).toEqual(['cancel'])
    unmountApp()
    const second = await mount()
    second.cancel.click()
    expect(second.events).toEqual(['cancel'])
    expect(second.fake.calls).toEqual([])
  })

  it('asks the host while both buttons are disabled, and Escape does nothing meanwhile', async () => {
    const { fake, events, choose, cancel, press } = await mount()
    choose.click()
    await flush()
    expect(fake.calls).toEqual([['project_directory_change', {}, 600_000]])
    expect(choose.disabled && cancel.disabled).toBe(true)
    expect(choose.textContent?.trim()).toBe('正在设置…')
    await press('Escape')
    choose.click()
    expect(events).toEqual([])
    expect(fake.calls).toHaveLength(1)
    await fake.answer({ directory: '/home/u/Projects' })
    expect(events).toEqual(['ready'])
  })

  it('stays open when the host\'s folder dialog was cancelled', async () => {
    const { fake, events, choose, cancel, press } = await mount()
    choose.click()
    await flush()
    await fake.answer(null)
    expect(events).toEqual([])
    expect(choose.disabled || cancel.disabled).toBe(false)
    expect(choose.textContent?.trim()).toBe('选择文件夹并继续')
    expect(document.activeElement).toBe(choose)
    await press('Escape')
    expect(events).toEqual(['cancel'])
  })

  it.each([
    ['a bridge error', new Error('请先关闭所有代码项目，再更改项目根目录')],
    ['a host text', '新项目目录不能位于旧项目目录内部'],
  ])('shows %s under the texts and stays open', async (_name, error) => {
    const { fake, events, root, choose } = await mount()
    choose.click()
    await flush()
    await fake.refuse(error)
    const alert = root.querySelector('[role="alert"]')!
    expect(alert.textContent).toBe(typeof error === 'string' ? error : error.message)
    expect(alert.previousElementSibling?.id).toBe('qvx-project-directory-texts')
    expect(events).toEqual([])
    choose.click()
    await flush()
    expect(root.querySelector('[role="alert"]')).toBeNull()
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { toasts, dismissAllToasts } from '../../src/components/toast'
import ProjectDirectoryCard from '../../src/workspace/ProjectDirectoryCard.vue'
import { FakeHost } from '../host/fakeHost'
import { flush as flushRounds, mountApp, useMountedApp } from '../support/mountedApp'

const clipboard = navigator.clipboard

useMountedApp(() => {
  FakeHost.uninstall()
  dismissAllToasts()
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
})

const flush = () => flushRounds(3)

async function mount(host: FakeHost) {
  host.install()
  const root = mountApp(ProjectDirectoryCard)
  await flush()
  const q = <T extends Element>(selector: string) => root.querySelector<T>(selector)
  return {
    root,
    path: () => q('[data-testid="project-directory-path"]')?.textContent,
    button: (action: string) => q<HTMLButtonElement>(`[data-action="${action}"]`),
    shown: () => toasts.map((toast) => [toast.kind, toast.text]),
  }
}

function deferred() {
  let resolve!: (value: unknown) => void
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

describe('the projects-root card', () => {
  it('offers to choose a location while there is no root', async () => {
    const card = await mount(new FakeHost().on('project_directory_info', () => ({ directory: null })))
    expect(card.root.querySelector('h3')?.textContent).toBe('项目保存路径')
    expect(card.path()).toBe('尚未设置，首次打开项目时将引导选择')
    expect(card.button('change')?.textContent?.trim()).toBe('选择位置')
    expect(card.button('open')?.disabled).toBe(true)
    expect(card.button('copy')).toBeNull()
    expect(card.root.textContent).toContain('更换位置前，请先关闭代码项目')
    expect(card.root.textContent).toContain('生成的代码、项目文件和依赖，按项目名称保存')
  })

  it('shows the root, opens it and copies its path', async () => {
    const host = new FakeHost().on('project_directory_info', () => ({ directory: '/home/u/Projects' })).on('project_directory_open', () => null)
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text: string) => void written.push(text) }, configurable: true })
    const card = await mount(host)
    expect(card.path()).toBe('/home/u/Projects')
    expect(card.button('change')?.textContent?.trim()).toBe('更改')
    card.button('open')!.click()
    card.button('copy')!.click()
    await flush()
    expect(host.commands()).toEqual(['project_directory_info', 'project_directory_open'])
    expect(written).toEqual(['/home/u/Projects'])
    expect(card.shown()).toEqual([['success', '路径已复制']])
  })

  it('says so when copying fails', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true })
    const card = await mount(new FakeHost().on('project_directory_info', () => ({ directory: '/p' })))
    card.button('copy')!.click()
    await flush()
    expect(card.shown()).toEqual([['error', '复制失败，请选择路径后手动复制']])
  })

  it('changes the root: the new path and a toast; a cancelled choice changes nothing', async () => {
    const answers: unknown[] = [{ directory: '/mnt/new' }, null]
    const host = new FakeHost().on('project_directory_info', () => ({ directory: '/p' })).on('project_directory_change', () => answers.shift())
    const card = await mount(host)
    card.button('change')!.click()
    await flush()
    expect(card.path()).toBe('/mnt/new')
    expect(card.shown()).toEqual([['success', '项目保存路径已更新']])
    card.button('change')!.click()
    await flush()
    expect(card.path()).toBe('/mnt/new')
    expect(card.shown()).toHaveLength(1)
  })

  it('ignores "更改" and disables "在文件夹中打开" while a call runs', async () => {
    const pending = deferred()
    const host = new FakeHost().on('project_directory_info', () => ({ directory: '/p' })).on('project_directory_change', () => pending.promise)
    const card = await mount(host)
    card.button('change')!.click()
    await flush()
    expect(card.button('open')?.disabled).toBe(true)
    card.button('change')!.click()
    card.button('open')!.click()
    await flush()
    expect(host.commands()).toEqual(['project_directory_info', 'project_directory_change'])
    pending.resolve({ directory: '/q' })
    await flush()
    expect(card.button('open')?.disabled).toBe(false)
  })

  it.each([
    ['loading', 'project_directory_info', '项目目录配置无效'],
    ['opening', 'project_directory_open', '尚未选择项目根目录'],
    ['changing', 'project_directory_change', '请先关闭所有代码项目，再更改项目根目录'],
  ])('shows a failure while %s as a toast', async (_name, command, text) => {
    const host = new FakeHost().on('project_directory_info', () => ({ directory: '/p' })).on('project_directory_open', () => null).on('project_directory_change', () => null)
    host.on(command, () => {
      throw text
    })
    const card = await mount(host)
    if (command === 'project_directory_open') card.button('open')!.click()
    if (command === 'project_directory_change') card.button('change')!.click()
    await flush()
    expect(card.shown()).toEqual([['error', text]])
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import CodeBody from '../../src/workspace/CodeBody.vue'
import type { WorkspaceApi } from '../../src/workspace/api'
import { ProjectContainer } from '../../src/workspace/container'
import { MemoryBackend, ProjectFileCache } from '../../src/workspace/fileCache'
import { ProjectTabs } from '../../src/workspace/tabs'
import { memoryStore } from '../../src/workspace/unsynced'
import { flush, mountApp, unmountApp, useMountedApp } from '../support/mountedApp'
import { DiskRuntime, onDisk, seed, tempFolder } from './diskRuntime'

useMountedApp(() => {
  for (const container of ProjectContainer.containers.values()) container.destroy()
  ProjectContainer.containers.clear()
  ProjectTabs.contentTabs.clear()
})

// jsdom lays nothing out; the editor measures text ranges.
Range.prototype.getClientRects ??= () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList
Range.prototype.getBoundingClientRect ??= () => new DOMRect()
globalThis.requestAnimationFrame ??= ((callback: FrameRequestCallback) => setTimeout(() => callback(0), 0)) as unknown as typeof requestAnimationFrame

/** A container for `name` over a real folder, registered before the panel asks for it; its start fails while `failing` answers true. */
function prepare(name: string, options: { agentSession?: string; files?: Record<string, string>; failing?: () => boolean } = {}) {
  const folder = tempFolder()
  seed(folder, { '.quorvane-initialized': '', ...options.files })
  const runtime = new DiskRuntime(folder)
  const container = new ProjectContainer(name, 'Demo', {
    cache: ProjectFileCache.over(new MemoryBackend()),
    store: memoryStore(),
    mobile: false,
    agentSession: options.agentSession,
    batchMs: 5,
    boot: async () => {
      if (options.failing?.()) throw new Error('本地客户端未连接')
      return runtime
    },
  })
  ProjectContainer.containers.set(name, container)
  return { folder, runtime, container }
}

async function mount(props: Record<string, unknown>) {
  let api: WorkspaceApi | undefined
  const root = mountApp(CodeBody, { embedded: true, mobile: false, ...props, onReady: (value: WorkspaceApi) => (api = value) })
  await flush(10)
  return { root, api: api! }
}

describe('the workspace panel', () => {
  it('connects, lists the folder, opens the requested file and saves it with Ctrl+S', async () => {
    const { folder, container } = prepare('p1', { files: { 'src/a.ts': 'one' } })
    const { root } = await mount({ pname: 'p1', file: '/src/a.ts', line: 1 })
    expect(container.runtimeState).toBe('ready')
    expect(root.querySelector('[data-testid="codebody-banner"]')).toBeNull()
    expect([...root.querySelectorAll('[data-testid="file-tree"] [data-path]')].map((row) => row.getAttribute('data-path'))).toEqual(['/src', '/src/a.ts'])
    const tabs = ProjectTabs.contentTabs.get('p1')!
    expect(tabs.active?.path).toBe('/src/a.ts')
    tabs.updateContent(tabs.active!.id, 'two')
    await flush(2)
    expect(root.querySelector('[data-testid="tab-modified"]')).not.toBeNull()
    root.querySelector('.qvx-codebody-code')!.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }))
    await flush(5)
    expect(onDisk(folder, 'src/a.ts')!.toString()).toBe('two')
    expect(root.querySelector('[data-testid="tab-modified"]')).toBeNull()
    root.querySelector('.qvx-codebody-code')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'w', ctrlKey: true, bubbles: true }))
    await flush(2)
    expect(root.querySelector('[data-testid="no-file"]')?.textContent).toContain('No file selected')
  })

  it('shows the failure and reconnects', async () => {
    let fail = true
    const { container } = prepare('p2', { failing: () => fail })
    const { root } = await mount({ pname: 'p2' })
    const banner = root.querySelector('[data-testid="codebody-banner"]')!
    expect(banner.textContent).toContain('连接失败')
    expect(banner.textContent).toContain('本地客户端未连接')
    fail = false
    ;(root.querySelector('[data-action="reconnect"]') as HTMLButtonElement).click()
    await flush(10)
    expect(container.runtimeState).toBe('ready')
    expect(root.querySelector('[data-testid="codebody-banner"]')).toBeNull()
  })

  it('hands out an API that writes, refuses for agent directories and closes with the panel', async () => {
    const { folder } = prepare('p3')
    const { api } = await mount({ pname: 'p3' })
    expect(await api.writeFile('/x/y.txt', 'hi')).toEqual({ path: '/x/y.txt' })
    expect(onDisk(folder, 'x/y.txt')!.toString()).toBe('hi')
    expect(await api.readFile('/x/y.txt')).toEqual({ path: '/x/y.txt', content: 'hi' })
    await expect(api.executeCommand({ pid: 't1', command: 'ls' })).rejects.toThrow('Terminal not found: t1')
    expect(await api.deleteFile('/x/y.txt')).toEqual({ path: '/x/y.txt' })
    expect(existsSync(join(folder, 'x/y.txt'))).toBe(false)
    unmountApp()
    await expect(api.readFile('/x')).rejects.toThrow('项目已关闭')
    await expect(api.writeFile('/x', '')).rejects.toThrow('项目已关闭')
  })

  it.each([
    ['writeFile', (api: WorkspaceApi) => api.writeFile('/a', 'x')],
    ['createDirectory', (api: WorkspaceApi) => api.createDirectory('/a')],
    ['deleteFile', (api: WorkspaceApi) => api.deleteFile('/a')],
    ['getOrCreateTerminal', (api: WorkspaceApi) => api.getOrCreateTerminal('main')],
    ['executeCommand', (api: WorkspaceApi) => api.executeCommand({ pid: '1', command: 'ls' })],
  ])('refuses %s for an agent directory with "文件仅供预览"', async (_name, call) => {
    prepare('agent:s1', { agentSession: 's1' })
    const { root, api } = await mount({ pname: 'agent:s1', agentSession: 's1' })
    await expect(call(api)).rejects.toThrow('文件仅供预览')
    expect(root.querySelector('[data-view="preview"]')).toBeNull()
    expect(root.querySelector('[data-action="search"]')).toBeNull()
  })

  it('resizes the file column with keys and by drag and keeps it per project', async () => {
    prepare('p4')
    const { root } = await mount({ pname: 'p4' })
    const separator = root.querySelector('[data-testid="file-separator"]') as HTMLElement
    for (const key of ['ArrowRight', 'ArrowRight', 'End', 'Home', 'ArrowRight']) separator.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }))
    await flush(1)
    expect(JSON.parse(localStorage.getItem('codebody_file_tree:p4')!)).toEqual({ visible: true, width: 160 })
    // A drag: the column follows the pointer, within its bounds, and the width is kept when it ends.
    const pointer = (target: EventTarget, type: string, clientX: number) =>
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX, button: 0 }))
    const column = () => (root.querySelector('[data-testid="file-column"]') as HTMLElement).style.width
    pointer(separator, 'pointerdown', 300)
    pointer(window, 'pointermove', 350)
    await flush(1)
    expect(column()).toBe('210px')
    expect(JSON.parse(localStorage.getItem('codebody_file_tree:p4')!).width).toBe(160)
    pointer(window, 'pointermove', 0)
    await flush(1)
    expect(column()).toBe('140px')
    pointer(window, 'pointermove', 380.4)
    pointer(window, 'pointerup', 380.4)
    await flush(1)
    expect(column()).toBe('240px')
    expect(JSON.parse(localStorage.getItem('codebody_file_tree:p4')!)).toEqual({ visible: true, width: 240 })
    ;(root.querySelector('[data-action="hide-files"]') as HTMLButtonElement).click()
    await flush(1)
    expect(root.querySelector('[data-testid="file-column"]')).toBeNull()
    expect(JSON.parse(localStorage.getItem('codebody_file_tree:p4')!)).toEqual({ visible: false, width: 240 })
  })

  it('creates "a/b/c.txt" through the tree menu and the inline field, then deletes it after the confirm', async () => {
    const { folder } = prepare('p5')
    const { root } = await mount({ pname: 'p5' })
    const tree = root.querySelector('[data-testid="file-tree"]') as HTMLElement
    tree.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 10 }))
    await flush(1)
    const menu = () => [...root.querySelectorAll('[data-testid="tree-menu"] [role="menuitem"]')].map((item) => item.textContent)
    expect(menu()).toEqual(['新建文件', '新建文件夹'])
    ;(root.querySelector('[data-action="new-file"]') as HTMLElement).click()
    await flush(1)
    const field = root.querySelector('[data-testid="tree-field"]') as HTMLInputElement
    expect(field.placeholder).toBe('文件名 (支持路径如: components/Button.vue)')
    expect(document.activeElement).toBe(field)
    field.value = 'a\\b/c.txt'
    field.dispatchEvent(new Event('input'))
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flush(8)
    expect(onDisk(folder, 'a/b/c.txt')!.length).toBe(0)
    expect(ProjectTabs.contentTabs.get('p5')!.active?.path).toBe('/a/b/c.txt')
    expect([...tree.querySelectorAll('[data-path]')].map((row) => row.getAttribute('data-path'))).toEqual(['/a', '/a/b', '/a/b/c.txt'])

    tree.querySelector('[data-path="/a"]')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }))
    await flush(1)
    expect(menu()).toEqual(['新建文件', '新建文件夹', '重命名', '删除'])
    ;(root.querySelector('[data-action="delete"]') as HTMLElement).click()
    await flush(1)
    expect(document.querySelector('[data-testid="delete-confirm"] p')!.textContent).toBe('确定要删除文件夹 "a" 及其所有内容吗？')
    ;(document.querySelector('[data-action="confirm-delete"]') as HTMLElement).click()
    await flush(5)
    expect(existsSync(join(folder, 'a'))).toBe(false)
    expect(tree.querySelectorAll('[data-path]').length).toBe(0)
  })
})

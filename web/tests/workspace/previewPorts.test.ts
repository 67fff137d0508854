// @vitest-environment jsdom
// The workspace panel's preview over a project's runtime: the port a server opens is shown, a
// port that closes (or goes with its runtime) leaves the empty state, and a server that is up
// again is found again.
import { describe, expect, it } from 'vitest'
import { h } from 'vue'
import CodeBody from '../../src/workspace/CodeBody.vue'
import CodeBodyPreview from '../../src/workspace/preview/CodeBodyPreview.vue'
import { ProjectContainer } from '../../src/workspace/container'
import { MemoryBackend, ProjectFileCache } from '../../src/workspace/fileCache'
import { ProjectTabs } from '../../src/workspace/tabs'
import { memoryStore } from '../../src/workspace/unsynced'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'
import { DiskRuntime, seed, tempFolder } from './diskRuntime'

useMountedApp(() => {
  for (const container of ProjectContainer.containers.values()) container.destroy()
  ProjectContainer.containers.clear()
  ProjectTabs.contentTabs.clear()
})

const kUrl = 'http://127.0.0.1:5174'

/** The panel of project `name` with its preview, over a runtime `boot` gives. */
async function mountPreview(name: string) {
  const folder = tempFolder()
  seed(folder, { '.quorvane-initialized': '' })
  let runtime = new DiskRuntime(folder)
  const container = new ProjectContainer(name, 'Demo', {
    cache: ProjectFileCache.over(new MemoryBackend()),
    store: memoryStore(),
    mobile: false,
    batchMs: 5,
    boot: async () => runtime,
  })
  ProjectContainer.containers.set(name, container)
  const root = mountApp({ render: () => h(CodeBody, { pname: name, embedded: true, mobile: false }, { preview: () => h(CodeBodyPreview) }) })
  await flush(10)
  const shown = (): Shown => ({
    port: root.querySelector('[data-testid="preview-port"]')?.textContent,
    frame: root.querySelector<HTMLIFrameElement>('[data-testid="preview-frame"]')?.getAttribute('src') ?? null,
    empty: root.querySelector('[data-testid="preview-empty"]')?.textContent?.includes('No Development Server') ?? false,
  })
  return {
    container,
    shown,
    runtime: () => runtime,
    /** The next boot answers a new runtime of the same folder with `open` ports listed. */
    nextRuntime: (open: Array<[number, string]>) => {
      runtime = new DiskRuntime(folder)
      for (const [port, host] of open) runtime.activePorts.set(port, host)
    },
  }
}

interface Shown {
  port: string | undefined
  frame: string | null
  empty: boolean
}
const previewing: Shown = { port: '5174', frame: `${kUrl}/`, empty: false }
const nothing: Shown = { port: '--', frame: null, empty: true }

describe('the preview of a development server', () => {
  it('shows an opened port, the empty state once it closes, and the port again when it opens again', async () => {
    const panel = await mountPreview('preview-close')
    expect(panel.shown()).toEqual(nothing)
    const cases: Array<['open' | 'close', Shown]> = [
      ['open', previewing],
      ['close', nothing],
      ['open', previewing],
    ]
    for (const [state, expected] of cases) {
      panel.runtime().emit('port', 5174, state, kUrl)
      await flush(2)
      expect(panel.shown(), state).toEqual(expected)
    }
  })

  it('drops the port of a runtime that went away, and finds it again on the runtime that comes back', async () => {
    const panel = await mountPreview('preview-dropped')
    panel.runtime().emit('port', 5174, 'open', kUrl)
    await flush(2)
    expect(panel.shown()).toEqual(previewing)

    panel.runtime().emit('error', new Error('连接失败，请先打开客户端后重试。'))
    await flush(2)
    expect(panel.container.runtimeState).toBe('offline')
    expect(panel.shown()).toEqual(nothing)

    panel.nextRuntime([[5174, '127.0.0.1']])
    await panel.container.retryRuntime()
    await flush(2)
    expect(panel.shown()).toEqual(previewing)
  })
})

// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ensureProjectDirectory } from '../../src/runtime/projectDirectory'
import { ProjectRuntime } from '../../src/runtime/projectRuntime'
import { kNoProjectDirectory } from '../../src/runtime/texts'
import { setLanguage } from '../../src/shared/appSetting'
import { chineseTopWindow, installPage, runtimeClock, settle, type Page } from '../runtime/memoryBridge'

type GateWindow = Window & { __QVX_PROJECT_DIRECTORY__?: Promise<void>; __QVX_BRIDGE_CLIENT__?: unknown; __QVX_NODE_RUNTIMES__?: unknown }

let page: Page
let top: GateWindow

beforeAll(() => {
  top = chineseTopWindow<GateWindow>()
})

afterAll(() => {
  setLanguage('system')
})

beforeEach(() => {
  page = installPage(top)
  page.server.on('project_directory_info', () => ({ directory: null }))
})

afterEach(() => {
  delete top.__QVX_PROJECT_DIRECTORY__
  delete top.__QVX_BRIDGE_CLIENT__
  delete top.__QVX_NODE_RUNTIMES__
  document.body.replaceChildren()
})

function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false }
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error: unknown) => Object.assign(state, { settled: true, error }),
  )
  return state
}

const dialogs = () => document.querySelectorAll('[data-testid="project-directory-setup"]')
const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-testid="project-directory-setup"] [data-action="${action}"]`)!

describe('the projects-root gate', () => {
  it('lets the boot go on without a dialog when the host has a root', async () => {
    page.server.on('project_directory_info', () => ({ directory: '/home/u/Projects' }))
    await ensureProjectDirectory(top, page.client)
    expect(dialogs()).toHaveLength(0)
    expect(top.__QVX_PROJECT_DIRECTORY__).toBeUndefined()
  })

  it('shows one dialog for all callers and fails them when the user declines', async () => {
    const input = document.createElement('input')
    document.body.append(input)
    input.focus()
    const first = track(ensureProjectDirectory(top, page.client))
    const second = track(ensureProjectDirectory(top, page.client))
    expect(top.__QVX_PROJECT_DIRECTORY__).toBeInstanceOf(Promise)
    await settle()
    expect(page.server.methods()).toEqual(['project_directory_info'])
    expect(dialogs()).toHaveLength(1)
    expect(document.activeElement).toBe(button('choose'))
    button('cancel').click()
    await settle()
    expect((first.error as Error).message).toBe(kNoProjectDirectory)
    expect(second.error).toBe(first.error)
    expect(dialogs()).toHaveLength(0)
    expect(document.activeElement).toBe(input)
    expect(top.__QVX_PROJECT_DIRECTORY__).toBeUndefined()
  })

  it('goes away with the screens that wait for it; a waiter without a signal keeps it', async () => {
    const panel = new AbortController()
    const chat = new AbortController()
    const first = track(ensureProjectDirectory(top, page.client, panel.signal))
    const second = track(ensureProjectDirectory(top, page.client, chat.signal))
    await settle()
    expect(dialogs()).toHaveLength(1)
    panel.abort()
    await settle()
    expect((first.error as Error).message).toBe('项目已关闭')
    expect(second.settled).toBe(false)
    expect(dialogs()).toHaveLength(1)
    chat.abort()
    await settle()
    expect((second.error as Error).message).toBe('项目已关闭')
    expect(dialogs()).toHaveLength(0)
    expect(top.__QVX_PROJECT_DIRECTORY__).toBeUndefined()

    const steady = track(ensureProjectDirectory(top, page.client))
    const leaving = new AbortController()
    void ensureProjectDirectory(top, page.client, leaving.signal).catch(() => undefined)
    await settle()
    leaving.abort()
    await settle()
    expect(dialogs()).toHaveLength(1)
    expect(steady.settled).toBe(false)
  })

  it('boots a frame\'s project once a root was chosen in the top document\'s dialog', async () => {
    page.server.on('project_directory_change', () => ({ directory: '/home/u/Projects' }))
    const element = document.createElement('iframe')
    document.body.append(element)
    const frame = element.contentWindow!
    const booting = track(ProjectRuntime.boot('p1', 'Demo', undefined, 'p1', true, { window: frame, clock: runtimeClock(page.clock) }))
    await settle()
    expect(dialogs()).toHaveLength(1)
    expect(frame.document.querySelector('[data-testid="project-directory-setup"]')).toBeNull()
    expect(page.server.runtime('boot')).toEqual([])
    button('choose').click()
    await settle()
    expect(booting.value).toBeInstanceOf(ProjectRuntime)
    expect(page.server.methods()).toEqual(['project_directory_info', 'project_directory_change', 'runtime:boot'])
    expect(dialogs()).toHaveLength(0)
  })

  it('fails the boot with the retry text when the user declines, without booting', async () => {
    const booting = track(ProjectRuntime.boot('p1', 'Demo', undefined, 'p1', true, { window: top, clock: runtimeClock(page.clock) }))
    await settle()
    button('cancel').click()
    await settle()
    expect((booting.error as Error).message).toBe('尚未选择项目保存位置，点击重试可继续')
    expect(page.server.methods()).toEqual(['project_directory_info'])
    // Retrying asks again.
    const again = track(ProjectRuntime.boot('p1', 'Demo', undefined, 'p1', true, { window: top, clock: runtimeClock(page.clock) }))
    await settle()
    expect(dialogs()).toHaveLength(1)
    document.querySelector<HTMLElement>('[role="dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect((again.error as Error).message).toBe(kNoProjectDirectory)
  })

  it('passes a failing root query on', async () => {
    page.server.on('project_directory_info', () => {
      throw '项目目录配置无效'
    })
    await expect(ensureProjectDirectory(top, page.client)).rejects.toThrow('项目目录配置无效')
    expect(dialogs()).toHaveLength(0)
  })
})

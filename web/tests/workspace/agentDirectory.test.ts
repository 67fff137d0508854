// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import type { ChatSessionRecord } from '../../src/chat/records'
import { useAgentWorkspace, withDirectory, type AgentEnvironment } from '../../src/workspace/agentDirectory'
import { createPicker, shortcutName, type FolderListing } from '../../src/workspace/agentPicker'
import { installPage, settle } from '../runtime/memoryBridge'
import { useChineseTexts } from '../support/language'

useChineseTexts()

/** A bridge whose answers the test releases one by one. */
class HeldBridge {
  readonly calls: Array<{ method: string; params: any; signal?: AbortSignal; resolve(value: unknown): void; reject(error: unknown): void }> = []
  call = <T>(method: string, params?: unknown, _timeout?: number, signal?: AbortSignal): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      this.calls.push({ method, params, signal, resolve: resolve as (value: unknown) => void, reject })
      signal?.addEventListener('abort', () => reject(new DOMException('Aborted', 'AbortError')))
    })
  last(method: string) {
    const found = [...this.calls].reverse().find((call) => call.method === method)
    if (!found) throw new Error(`no ${method} call`)
    return found
  }
  count(method: string): number {
    return this.calls.filter((call) => call.method === method).length
  }
}

function chat(initial: Partial<ChatSessionRecord> | null = { id: 's1' }) {
  const records = ref<ChatSessionRecord[]>(initial ? [{ title: 't', time: '', ...initial } as ChatSessionRecord] : [])
  const active = ref<string | undefined>(initial?.id)
  const environment = ref<AgentEnvironment>('local')
  const connected = ref(true)
  const busy = ref(false)
  const messages = ref(0)
  const bridge = new HeldBridge()
  const notices: string[] = []
  const saved: ChatSessionRecord[] = []
  const connect = vi.fn(async () => true)
  const workspace = useAgentWorkspace({
    session: () => records.value.find((record) => record.id === active.value),
    createSession: async () => {
      const record = { id: 'new', title: 'New Chat', time: '' } as ChatSessionRecord
      records.value = [...records.value, record]
      active.value = 'new'
      return record
    },
    saveSession: async (record) => {
      saved.push(record)
      records.value = records.value.map((entry) => (entry.id === record.id ? record : entry))
    },
    agentMode: () => true,
    environment: () => environment.value,
    connected: () => connected.value,
    busy: () => busy.value,
    hasMessages: () => messages.value > 0,
    ensureConnected: connect,
    bridge: () => bridge,
    notify: (text) => notices.push(text),
  })
  const record = () => records.value.find((entry) => entry.id === active.value)
  return { records, active, environment, connected, busy, messages, bridge, notices, saved, workspace, record, connect }
}

describe('the session record', () => {
  it.each([
    { before: '/a', after: '/b', keeps: false },
    { before: '/a', after: '/a', keeps: true },
    { before: undefined, after: '/a', keeps: false },
  ])('directory $before → $after keeps permissions: $keeps', ({ before, after, keeps }) => {
    const record = { id: 's', title: '', time: '', agent_workspaces: before ? { local: before } : undefined, agent_permissions: { bash_exec: 'always' } }
    const next = withDirectory(record, after)
    expect(next.agent_workspaces).toEqual({ local: after })
    expect('agent_permissions' in next).toBe(keeps)
    expect(record.agent_workspaces).toEqual(before ? { local: before } : undefined)
  })
})

describe('working directory of a chat', () => {
  it('refresh stores the host directory in the record', async () => {
    const c = chat()
    const refreshing = c.workspace.refresh()
    c.bridge.last('agent_workspace_info').resolve({ directory: '/home/u/work' })
    await refreshing
    expect(c.bridge.last('agent_workspace_info').params).toEqual({ session: 's1' })
    expect(c.workspace.directory.value).toBe('/home/u/work')
    expect(c.record()!.agent_workspaces).toEqual({ local: '/home/u/work' })
  })

  it.each([
    { name: 'the chat changed', change: (c: ReturnType<typeof chat>) => (c.active.value = 's2') },
    { name: 'the environment changed', change: (c: ReturnType<typeof chat>) => (c.environment.value = 'cloud') },
    { name: 'the chat is busy', change: (c: ReturnType<typeof chat>) => (c.busy.value = true) },
    { name: 'a choice started', change: (c: ReturnType<typeof chat>) => void c.workspace.chooseAgentDirectory() },
  ])('an info answer that arrives after $name is dropped', async ({ change }) => {
    const c = chat()
    c.records.value.push({ id: 's2', title: '', time: '' })
    const refreshing = c.workspace.refresh()
    const asked = c.bridge.last('agent_workspace_info')
    change(c)
    await settle()
    asked.resolve({ directory: '/stale' })
    await refreshing
    expect(c.saved).toEqual([])
  })

  it('an info failure stores the empty directory silently', async () => {
    const c = chat({ id: 's1', agent_workspaces: { local: '/old' } })
    const refreshing = c.workspace.refresh()
    c.bridge.last('agent_workspace_info').reject(new Error('Agent 工作目录配置无效'))
    await refreshing
    expect(c.workspace.directory.value).toBe('')
    expect(c.notices).toEqual([])
  })

  it('choosing saves the picked folder with the host and clears permissions of another one', async () => {
    const c = chat({ id: 's1', agent_workspaces: { local: '/old' }, agent_permissions: { x: 1 } })
    const choosing = c.workspace.chooseAgentDirectory()
    await settle()
    expect(c.workspace.pickerVisible.value).toBe(true)
    expect(c.workspace.choosing.value).toBe(true)
    c.workspace.finishAgentDirectorySelection('/home/u/new')
    await settle()
    const select = c.bridge.last('agent_workspace_select')
    expect(select.params).toEqual({ session: 's1', directory: '/home/u/new' })
    select.resolve({ directory: '/home/u/new' })
    expect(await choosing).toBe(true)
    expect(c.record()!.agent_workspaces).toEqual({ local: '/home/u/new' })
    expect('agent_permissions' in c.record()!).toBe(false)
    expect(c.workspace.choosing.value).toBe(false)
  })

  it.each([
    { name: 'cancelled picker', act: (c: ReturnType<typeof chat>) => c.workspace.finishAgentDirectorySelection(null) },
    { name: 'switch to another chat', act: (c: ReturnType<typeof chat>) => (c.active.value = 's2') },
    { name: 'switch to cloud', act: (c: ReturnType<typeof chat>) => (c.environment.value = 'cloud') },
    { name: 'lost connection', act: (c: ReturnType<typeof chat>) => (c.connected.value = false) },
  ])('$name closes the picker without saving', async ({ act }) => {
    const c = chat()
    c.records.value.push({ id: 's2', title: '', time: '' })
    const choosing = c.workspace.chooseAgentDirectory()
    await settle()
    act(c)
    await nextTick()
    expect(await choosing).toBe(false)
    expect(c.workspace.pickerVisible.value).toBe(false)
    expect(c.bridge.count('agent_workspace_select')).toBe(0)
  })

  it('a select answer for a chat the user left is not stored in the new one', async () => {
    const c = chat()
    c.records.value.push({ id: 's2', title: '', time: '' })
    const choosing = c.workspace.chooseAgentDirectory()
    await settle()
    c.workspace.finishAgentDirectorySelection('/picked')
    await settle()
    c.active.value = 's2'
    c.bridge.last('agent_workspace_select').resolve({ directory: '/picked' })
    expect(await choosing).toBe(false)
    expect(c.saved).toEqual([])
  })

  it.each([
    { name: 'cloud', setup: (c: ReturnType<typeof chat>) => (c.environment.value = 'cloud') },
    { name: 'a chat with messages and a directory', setup: (c: ReturnType<typeof chat>) => (c.messages.value = 1) },
    { name: 'a busy chat', setup: (c: ReturnType<typeof chat>) => (c.busy.value = true) },
  ])('no choice for $name', async ({ setup }) => {
    const c = chat({ id: 's1', agent_workspaces: { local: '/dir' } })
    setup(c)
    expect(await c.workspace.chooseAgentDirectory()).toBe(false)
    expect(c.workspace.pickerVisible.value).toBe(false)
  })

  it('a chat with messages but no directory may still choose', async () => {
    const c = chat()
    c.messages.value = 2
    expect(c.workspace.locked.value).toBe(false)
    void c.workspace.chooseAgentDirectory()
    await settle()
    expect(c.workspace.pickerVisible.value).toBe(true)
  })

  it('a failed select is a notice', async () => {
    const c = chat()
    const choosing = c.workspace.chooseAgentDirectory()
    await settle()
    c.workspace.finishAgentDirectorySelection('/x')
    await settle()
    c.bridge.last('agent_workspace_select').reject(new Error('请选择有效的工作目录'))
    expect(await choosing).toBe(false)
    expect(c.notices).toEqual(['请选择有效的工作目录'])
  })

  it('no connection: nothing opens', async () => {
    const c = chat()
    c.connect.mockResolvedValueOnce(false)
    expect(await c.workspace.chooseAgentDirectory()).toBe(false)
    expect(c.workspace.pickerVisible.value).toBe(false)
  })
})

describe('ensureAgentWorkspace', () => {
  it('cloud runs without asking', async () => {
    const c = chat()
    c.environment.value = 'cloud'
    expect(await c.workspace.ensureAgentWorkspace()).toBe(true)
    expect(c.bridge.calls).toEqual([])
  })

  it('a directory on the host lets the run go on', async () => {
    const c = chat()
    const ensuring = c.workspace.ensureAgentWorkspace()
    await settle()
    c.bridge.last('agent_workspace_info').resolve({ directory: '/home/u/w' })
    expect(await ensuring).toBe(true)
    expect(c.workspace.directory.value).toBe('/home/u/w')
  })

  it('an info failure is a notice and no run', async () => {
    const c = chat()
    const ensuring = c.workspace.ensureAgentWorkspace()
    await settle()
    c.bridge.last('agent_workspace_info').reject(new Error('Agent 工作目录配置无效'))
    expect(await ensuring).toBe(false)
    expect(c.notices).toEqual(['Agent 工作目录配置无效'])
  })

  it('without a directory it starts a choice, and runs once one is saved', async () => {
    const c = chat()
    const ensuring = c.workspace.ensureAgentWorkspace()
    await settle()
    c.bridge.last('agent_workspace_info').resolve({ directory: null })
    await settle()
    expect(c.workspace.pickerVisible.value).toBe(true)
    c.workspace.finishAgentDirectorySelection('/chosen')
    await settle()
    c.bridge.last('agent_workspace_select').resolve({ directory: '/chosen' })
    expect(await ensuring).toBe(true)
  })

  it('a new chat gets its record first; the picker stays open across its creation', async () => {
    const c = chat(null)
    const ensuring = c.workspace.ensureAgentWorkspace()
    await settle()
    await nextTick()
    expect(c.active.value).toBe('new')
    expect(c.workspace.pickerVisible.value).toBe(true)
    c.workspace.finishAgentDirectorySelection('/chosen')
    await settle()
    expect(c.bridge.last('agent_workspace_select').params).toEqual({ session: 'new', directory: '/chosen' })
    c.bridge.last('agent_workspace_select').resolve({ directory: '/chosen' })
    expect(await ensuring).toBe(true)
  })

  it('during a choice the run does not start', async () => {
    const c = chat()
    void c.workspace.chooseAgentDirectory()
    await settle()
    expect(await c.workspace.ensureAgentWorkspace()).toBe(false)
  })
})

const listing = (directory: string, entries: string[] = []): FolderListing => ({
  directory,
  parent: directory === '/' ? null : directory.replace(/\/[^/]+$/, '') || '/',
  entries: entries.map((name) => ({ name, path: `${directory}/${name}` })),
  shortcuts: [
    { kind: 'home', path: '/home/u' },
    { kind: 'root', path: '/' },
    { kind: 'mnt', path: '/mnt/data' },
  ],
  home: '/home/u',
  roots: ['/'],
})

describe('AgentDirectoryPicker state', () => {
  it('shortcut names by kind, others by path', () => {
    expect(listing('/').shortcuts.map(shortcutName)).toEqual(['主目录', '文件系统', '/mnt/data'])
  })

  it('lists, keeps the listing after a failure, and allows a choice only after a good listing', async () => {
    const bridge = new HeldBridge()
    const picker = createPicker(() => bridge)
    const first = picker.list(undefined)
    expect(bridge.last('agent_workspace_browse').params).toEqual({ showHidden: false })
    expect(picker.choice()).toBeUndefined()
    void picker.list('/ignored')
    expect(bridge.count('agent_workspace_browse')).toBe(1)
    bridge.last('agent_workspace_browse').resolve(listing('/home/u', ['a']))
    await first
    expect(picker.state.path).toBe('/home/u')
    expect(picker.choice()).toBe('/home/u')

    picker.state.path = '/etc/passwd'
    const second = picker.list(picker.state.path)
    bridge.last('agent_workspace_browse').reject(new Error('请选择有效的工作目录'))
    await second
    expect(picker.state.listError).toBe('请选择有效的工作目录')
    expect(picker.state.listing!.directory).toBe('/home/u')
    expect(picker.choice()).toBeUndefined()

    const hidden = picker.toggleHidden()
    expect(bridge.last('agent_workspace_browse').params).toEqual({ path: '/home/u', showHidden: true })
    bridge.last('agent_workspace_browse').resolve(listing('/home/u', ['.config', 'a']))
    await hidden
    expect(picker.state.listError).toBe('')
    expect(picker.choice()).toBe('/home/u')
  })

  it('creates the trimmed name in the listed folder and lists the new folder', async () => {
    const bridge = new HeldBridge()
    const picker = createPicker(() => bridge)
    const first = picker.list('/home/u')
    bridge.last('agent_workspace_browse').resolve(listing('/home/u'))
    await first
    picker.state.newFolder = { open: true, name: '  demo  ' }
    const creating = picker.create()
    expect(picker.state.creating).toBe(true)
    expect(picker.choice()).toBeUndefined()
    expect(bridge.last('agent_workspace_create').params).toEqual({ path: '/home/u', name: 'demo' })
    bridge.last('agent_workspace_create').resolve({ directory: '/home/u/demo' })
    await settle()
    bridge.last('agent_workspace_browse').resolve(listing('/home/u/demo'))
    await creating
    expect(picker.state.newFolder.open).toBe(false)
    expect(picker.choice()).toBe('/home/u/demo')
  })

  it('a refused creation shows its message and keeps the form', async () => {
    const bridge = new HeldBridge()
    const picker = createPicker(() => bridge)
    const first = picker.list('/home/u')
    bridge.last('agent_workspace_browse').resolve(listing('/home/u'))
    await first
    picker.state.newFolder = { open: true, name: 'a' }
    const creating = picker.create()
    bridge.last('agent_workspace_create').reject(new Error('同名文件或文件夹已存在'))
    await creating
    expect(picker.state.createError).toBe('同名文件或文件夹已存在')
    expect(picker.state.newFolder.open).toBe(true)
  })

  it('closing during a creation sends directory_access_cancel for that request', async () => {
    const page = installPage(window)
    let release!: () => void
    page.server.on('agent_workspace_browse', () => listing('/home/u'))
    page.server.on('agent_workspace_create', () => new Promise((resolve) => (release = () => resolve({ directory: '/home/u/late' }))))
    const picker = createPicker(() => page.client)
    await picker.list('/home/u')
    picker.state.newFolder = { open: true, name: 'late' }
    const creating = picker.create()
    await settle()
    const create = page.server.requests.find((frame) => frame.method === 'agent_workspace_create')!
    picker.close()
    await creating
    await settle()
    const cancels = page.server.requests.filter((frame) => frame.method === 'directory_access_cancel')
    expect(cancels.map((frame) => frame.params)).toEqual([{ requestId: create.id }])
    expect(picker.state.createError).toBe('')
    release()
    await settle()
    expect(page.server.requests.filter((frame) => frame.method === 'agent_workspace_browse')).toHaveLength(1)
  })
})

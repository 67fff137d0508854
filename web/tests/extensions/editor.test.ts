// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { kBridgeDiscoveryTimeoutMs, mapDiscoveryError, waitForClient, type BridgeLike, type DiscoveryHost, type Sleeper } from '../../src/extensions/discovery'
import { readInput, useMcpEditor, type EditorDeps } from '../../src/extensions/editor'
import type { McpServerRecord } from '../../src/extensions/mcpStore'
import { failure } from '../support/failure'

class FakeBridge implements BridgeLike {
  connected = false
  up = true
  tries = 0
  calls: Array<{ method: string; params: any; timeout?: number }> = []
  answer: (method: string, params: any) => Promise<unknown> = async () => ({ tools: [{ name: 'echo' }] })
  async ensureConnected() {
    this.tries += 1
    if (!this.up) throw new Error('连接失败')
    this.connected = true
  }
  call<T>(method: string, params?: unknown, timeout?: number): Promise<T> {
    this.calls.push({ method, params, timeout })
    return this.answer(method, params) as Promise<T>
  }
}

function host(overrides: Partial<DiscoveryHost> = {}, bridge = new FakeBridge()) {
  const invokes: Array<{ command: string; args: any }> = []
  const infos: any[] = []
  const value: DiscoveryHost & { invokes: typeof invokes; infos: any[]; fakeBridge: FakeBridge } = {
    desktop: true,
    mobile: false,
    invokes,
    infos,
    fakeBridge: bridge,
    async invoke<T>(command: string, args: Record<string, unknown>): Promise<T> {
      invokes.push({ command, args })
      return { tools: [{ name: 'echo', description: 'Echo' }], label: 'Everything', desc: 'All the things' } as T
    },
    bridge: () => bridge,
    async info(body) {
      infos.push(body)
      return { code: 1, msg: 'success', data: { tools: [{ name: 'add' }], name: 'Remote', desc: 'A remote test server', site: 'ftp://x' } }
    },
    ...overrides,
  }
  return value
}

function editorDeps(discoveryHost: DiscoveryHost, overrides: Partial<EditorDeps> = {}) {
  const installs: Array<{ record: any; config: any; credentials: any }> = []
  const saved: any[] = []
  const deps: EditorDeps = {
    host: discoveryHost,
    requestConfiguration: async () => ({}),
    findInstalled: () => undefined,
    install: async (record, config, credentials) => {
      installs.push({ record, config, credentials })
      return true
    },
    saveOwn: async (record) => {
      saved.push(record)
      return { ...record, id: String(record.id) }
    },
    loadRecord: async () => {
      throw new Error('no record')
    },
    currentUserId: () => '12',
    ...overrides,
  }
  return { deps, installs, saved }
}

describe('error mapping', () => {
  it.each([
    ['未知的本地服务方法: mcp_discover_tools', '客户端不支持本地 MCP，请更新客户端后重试', undefined],
    ['[MCP_NODE_MISSING] 未检测到可用的 Node.js，请在本地环境中安装或指定路径', '未检测到可用的 Node.js，请在本地环境中安装或指定路径', 'MCP_NODE_MISSING'],
    ['[MCP_PYTHON_MISSING] 未检测到 uv/uvx，请在本地环境中安装 Python 常用依赖', '未检测到 uv/uvx，请在本地环境中安装 Python 常用依赖', 'MCP_PYTHON_MISSING'],
    ['[MCP_COMMAND_MISSING] 未找到启动命令 nope，请安装对应工具并检查路径', '未找到启动命令 nope，请安装对应工具并检查路径', 'MCP_COMMAND_MISSING'],
    ['[MCP_COMMAND_MISSING]no space', '[MCP_COMMAND_MISSING]no space', undefined],
    ['[MCP_OTHER] x', '[MCP_OTHER] x', undefined],
    ['获取 MCP 工具超时', '获取 MCP 工具超时', undefined],
  ])('%s', (text, message, code) => {
    const error = mapDiscoveryError(text) as Error & { code?: string }
    expect(error.message).toBe(message)
    expect(error.code).toBe(code)
  })
})

describe('reading the input', () => {
  it.each([
    ['https://h/mcp', [{ name: '', type: 'remote', url: 'https://h/mcp', auth_type: 'none' }], undefined],
    ['npx -y srv', [{ name: '', type: 'local', command: 'npx -y srv', auth_type: 'none' }], undefined],
    ['{"command":', undefined, '请输入有效的 MCP JSON 配置'],
    ['ftp://h/mcp', undefined, '服务地址必须使用 HTTP 或 HTTPS'],
    ['npx "x', undefined, '启动命令的引号未闭合'],
  ])('%s', (text, entries, message) => {
    if (message) expect(failure(() => readInput(text, false))).toBe(message)
    else expect(readInput(text, false)).toEqual(entries)
  })
  it('refuses a local server on a phone', () => {
    expect(failure(() => readInput('npx srv', true))).toBe('手机端暂不支持运行本地 MCP，请使用远程 MCP 地址。')
    expect(readInput('https://h/mcp', true)).toHaveLength(1)
  })
})

describe('the editor', () => {
  it('discovers a local server through IPC in the desktop web view, with the discovery flag', async () => {
    const discoveryHost = host()
    const { deps, installs } = editorDeps(discoveryHost, { requestConfiguration: async () => ({ TOKEN: 'abc' }) })
    const editor = useMcpEditor({ ...deps, requestConfiguration: async () => ({ TOKEN: 'abc' }) })
    editor.setInput('{"command":"node","args":["s.js"],"env":{"K":"v"}}')
    await editor.next()
    expect(editor.error.value).toBe('')
    expect(editor.step.value).toBe(2)
    expect(discoveryHost.invokes).toEqual([
      { command: 'mcp_discover_tools', args: { config: { command: 'node', args: ['s.js'], env: { K: 'v', QVX_MCP_DISCOVERY: '1' } } } },
    ])
    expect(discoveryHost.fakeBridge.calls).toEqual([])
    expect(editor.form.title).toBe('Everything')
    expect(await editor.save()).toBe('添加成功')
    expect(installs[0]!.record.id).toMatch(/^local-mcp:[0-9a-f-]{36}$/)
    expect(JSON.stringify(installs[0])).not.toContain('QVX_MCP_DISCOVERY')
  })

  it('asks for the form of a local server and fails when it is cancelled', async () => {
    const discoveryHost = host()
    const { deps } = editorDeps(discoveryHost, { requestConfiguration: async () => null })
    const editor = useMcpEditor(deps)
    editor.setInput('npx -y @example/local-mcp/ssh')
    await editor.next()
    expect(editor.error.value).toBe('已取消本地 MCP 配置')
    expect(discoveryHost.invokes).toEqual([])
  })

  it('uses the bridge with 60 s outside the web view and shows the client panel without it', async () => {
    const bridge = new FakeBridge()
    bridge.up = false
    const discoveryHost = host({ desktop: false }, bridge)
    const editor = useMcpEditor(editorDeps(discoveryHost).deps)
    editor.setInput('npx srv')
    await editor.next()
    expect(editor.error.value).toBe('请先打开客户端，再连接本地 MCP')
    expect(editor.panel.value).toBe('client')
    expect(editor.step.value).toBe(1)
    bridge.up = true
    await editor.next()
    expect(bridge.calls).toEqual([{ method: 'mcp_discover_tools', params: { config: { command: 'npx', args: ['srv'], env: { QVX_MCP_DISCOVERY: '1' } } }, timeout: kBridgeDiscoveryTimeoutMs }])
    expect(editor.step.value).toBe(2)
  })

  it.each([
    ['[MCP_NODE_MISSING] 未检测到可用的 Node.js，请在本地环境中安装或指定路径', 'environment'],
    ['[MCP_PYTHON_MISSING] 未检测到可用的 Python，请在本地环境中安装或指定路径', 'environment'],
    ['[MCP_COMMAND_MISSING] 未找到启动命令 nope，请安装对应工具并检查路径', undefined],
  ])('shows the panel of %s', async (text, panel) => {
    const discoveryHost = host({ invoke: async () => Promise.reject(text) })
    const editor = useMcpEditor(editorDeps(discoveryHost).deps)
    editor.setInput('nope')
    await editor.next()
    expect(editor.error.value).toBe(text.replace(/^\[\w+\]\s+/, ''))
    expect(editor.panel.value).toBe(panel)
  })

  it('drops an answer whose connection settings changed meanwhile', async () => {
    let release: (value: unknown) => void = () => undefined
    const discoveryHost = host({ invoke: () => new Promise((resolve) => (release = resolve as never)) as never })
    const editor = useMcpEditor(editorDeps(discoveryHost).deps)
    editor.setInput('npx first')
    const first = editor.next()
    editor.setInput('npx second')
    release({ tools: [{ name: 'stale' }] })
    await first
    expect(editor.discovered.value).toBeUndefined()
    expect(editor.step.value).toBe(1)
  })

  it('reports a changed configuration when the settings change under the same attempt', async () => {
    let release: (value: unknown) => void = () => undefined
    const discoveryHost = host({ invoke: () => new Promise((resolve) => (release = resolve as never)) as never })
    const editor = useMcpEditor(editorDeps(discoveryHost).deps)
    editor.setInput('npx first')
    const fetching = editor.fetchTools()
    editor.form.command = 'npx other'
    release({ tools: [{ name: 'stale' }] })
    expect(await fetching).toBe(false)
    expect(editor.error.value).toBe('连接配置已更改，请重新获取工具')
  })

  it.each([
    [{ tools: 'x' }],
    [{ tools: [{ description: 'no name' }] }],
    [{ tools: [3] }],
    [{}],
  ])('refuses the tool list %j', async (answer) => {
    const editor = useMcpEditor(editorDeps(host({ invoke: async () => answer as never })).deps)
    editor.setInput('npx srv')
    await editor.next()
    expect(editor.error.value).toBe('MCP 返回的工具列表格式错误')
  })

  it.each([
    ['', undefined, '请输入服务地址、启动命令或 JSON 配置'],
    ['https://h/mcp', undefined, '请选择认证方式'],
    ['https://h/mcp', 'auth', '请输入访问凭证'],
    ['https://h/mcp', 'headers', '请求头必须是非空对象，且每个值都必须是字符串'],
    [`npx ${'a'.repeat(1021)}`, undefined, '启动命令不能超过 1024 字符'],
  ])('step 1 refuses %j with %s', async (text, authType, message) => {
    const editor = useMcpEditor(editorDeps(host()).deps)
    editor.setInput(text)
    if (authType) editor.form.auth_type = authType as never
    if (authType === 'headers') editor.form.headers = '{}'
    await editor.next()
    expect(editor.error.value).toBe(message)
  })

  it('switches to the authentication the remote server needs', async () => {
    const discoveryHost = host({ info: async () => ({ code: 0, msg: 'unauthorized', data: { auth_type: 'key' } }) })
    const editor = useMcpEditor(editorDeps(discoveryHost).deps)
    editor.setInput('https://h/mcp')
    editor.form.auth_type = 'none'
    await editor.next()
    expect(editor.error.value).toBe('请输入访问凭证')
    expect(editor.form.auth_type).toBe('auth')
    expect(editor.step.value).toBe(1)
  })

  it('discovers a remote server through mcp/info and saves it in the page', async () => {
    const discoveryHost = host()
    const { deps, installs } = editorDeps(discoveryHost)
    const editor = useMcpEditor(deps)
    editor.setInput('https://h/mcp')
    editor.form.auth_type = 'auth'
    editor.form.auth_key = ' k1 '
    await editor.next()
    expect(discoveryHost.infos).toEqual([{ url: 'https://h/mcp', options: JSON.stringify({ auth_type: 'auth', auth_key: 'k1', custom_headers: {} }) }])
    expect(editor.form).toMatchObject({ title: 'Remote', desc: 'A remote test server', site: '' })
    expect(await editor.save()).toBe('添加成功')
    expect(installs[0]!.record).toMatchObject({ type: 'remote', url: 'https://h/mcp', auth_type: 'auth', auth_key: 'k1', tools: [{ name: 'add' }] })
  })

  it('needs a title and, without a server description, 10 characters of description', async () => {
    const discoveryHost = host({ info: async () => ({ code: 1, msg: '', data: { tools: [] } }) })
    const editor = useMcpEditor(editorDeps(discoveryHost).deps)
    editor.setInput('https://h/mcp')
    editor.form.auth_type = 'none'
    await editor.next()
    expect(await editor.save()).toBeUndefined()
    expect(editor.error.value).toBe('请输入插件名称')
    editor.form.title = 'T'
    editor.form.desc = '一二三四五六七八九'
    expect(await editor.save()).toBeUndefined()
    expect(editor.error.value).toBe('服务未提供描述，请填写至少 10 个字')
    editor.form.desc = '一二三四五六七八九十'
    expect(await editor.save()).toBe('添加成功')
  })

  it('saves an own hosted record with mcp/added and updates an installed one', async () => {
    const record = { id: '77', user_id: '12', type: 'remote', url: 'https://h/own', label: 'Own', desc: 'my own server', auth_type: 'none', status: 1, icon_id: null, tools: [{ name: 't' }] } as McpServerRecord
    const { deps, saved, installs } = editorDeps(host(), { loadRecord: async () => record, findInstalled: () => record })
    const editor = useMcpEditor(deps)
    await editor.load('77')
    expect(await editor.save()).toBe('已更新安装配置')
    expect(saved[0]).toMatchObject({ id: '77', url: 'https://h/own' })
    expect(installs).toHaveLength(1)
  })

  it('edits a page-only remote record', async () => {
    const record = { id: 'local-mcp:0b6c', user_id: null, type: 'remote', url: 'https://h/p', label: 'P', desc: 'page only server', auth_type: 'none', status: 1, icon_id: null } as McpServerRecord
    const { deps, installs } = editorDeps(host(), { loadRecord: async () => record, findInstalled: () => record })
    const editor = useMcpEditor(deps)
    await editor.load(record.id)
    expect(editor.form.url).toBe('https://h/p')
    expect(await editor.save()).toBe('已更新安装配置')
    expect(installs[0]!.record.id).toBe('local-mcp:0b6c')
  })

  it.each([
    [{ id: '1', type: 'remote', user_id: null }, '系统资源仅可查看和使用'],
    [{ id: '1', type: 'remote', user_id: '0' }, '系统资源仅可查看和使用'],
    [{ id: '1', type: 'plugin', user_id: '12' }, '仅支持添加 Remote MCP 或 Local MCP'],
  ])('refuses to edit %j', async (record, message) => {
    const editor = useMcpEditor(editorDeps(host(), { loadRecord: async () => ({ auth_type: 'none', status: 1, icon_id: null, ...record }) as McpServerRecord }).deps)
    await expect(editor.load('1')).rejects.toThrow(message)
  })
})

describe('waiting for the client', () => {
  function clock(): Sleeper & { time: number; pauses: number[] } {
    const value = {
      time: 0,
      pauses: [] as number[],
      now: () => value.time,
      sleep: async (ms: number) => {
        value.pauses.push(ms)
        value.time += ms
      },
    }
    return value
  }

  it('tries every 1.2 s and gives up after 60 s', async () => {
    const bridge = new FakeBridge()
    bridge.up = false
    const sleeper = clock()
    await expect(waitForClient(bridge, new AbortController().signal, sleeper)).rejects.toThrow('未连接到客户端，请确认客户端已启动后重试')
    expect(new Set(sleeper.pauses)).toEqual(new Set([1200]))
    expect(sleeper.time).toBeLessThanOrEqual(60_000)
    // Tries at 0 s, 1.2 s, … 60 s.
    expect(bridge.tries).toBe(51)
  })

  it('fetches the tools again once the client is there', async () => {
    const bridge = new FakeBridge()
    bridge.up = false
    const sleeper = clock()
    const original = sleeper.sleep
    sleeper.sleep = async (ms, signal) => {
      await original(ms, signal)
      if (sleeper.time >= 3600) bridge.up = true
    }
    const discoveryHost = host({ desktop: false }, bridge)
    const editor = useMcpEditor({ ...editorDeps(discoveryHost).deps, sleeper })
    editor.setInput('npx srv')
    await editor.next()
    expect(editor.panel.value).toBe('client')
    await editor.waitForTheClient()
    expect(editor.step.value).toBe(2)
    expect(bridge.calls.map((call) => call.method)).toEqual(['mcp_discover_tools'])
  })

  it('cancelling ends the wait without a text', async () => {
    const bridge = new FakeBridge()
    bridge.up = false
    const controller = new AbortController()
    const sleeper = clock()
    sleeper.sleep = async (ms) => {
      sleeper.time += ms
      controller.abort()
    }
    expect(await waitForClient(bridge, controller.signal, sleeper)).toBe(false)
    expect(bridge.tries).toBe(1)
  })
})

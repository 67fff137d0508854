import { describe, expect, it } from 'vitest'
import { bashDeclaration, builtinDeclarations, kBuiltinToolNames, sanitizeSchema } from '../../src/runtime/agentDeclarations'
import { kBaseGuidance, kChromeTip, kChromeTipWindows, kConfinedChanges, kExternalChanges } from '../../src/runtime/agentGuidance'
import { AgentToolHost } from '../../src/runtime/agentTools'
import { buildToolServers, kBuiltinServerId } from '../../src/runtime/toolServers'
import { setLanguage } from '../../src/shared/appSetting'
import { FakeToolRuntime, kLinuxEnvironment } from './fakeToolRuntime'
import { useChineseTexts } from '../support/language'

useChineseTexts()

function host(runtime = new FakeToolRuntime()) {
  return { runtime, host: new AgentToolHost(runtime, 'chat-1', { bridge: { connected: false, call: async () => undefined as never } }) }
}

function summaryOf(block: string): Record<string, unknown> {
  expect(block.startsWith('<localenv>\n')).toBe(true)
  expect(block.endsWith('\n</localenv>')).toBe(true)
  return JSON.parse(block.slice('<localenv>\n'.length, -'\n</localenv>'.length))
}

describe('systemMessage', () => {
  it('without AGENTS.md: guidance and the summary, keys in order, 4-space JSON', async () => {
    const { host: tools } = host()
    const message = await tools.systemMessage(false)
    expect(message).toHaveLength(2)
    const paragraphs = message[0]!
    expect(paragraphs.startsWith(kBaseGuidance + '\n')).toBe(true)
    expect(paragraphs).toContain('use xdotool with windowactivate --sync'.replace('use ', ''))
    expect(paragraphs).toContain('"scrot /tmp/agent-screen.png"')
    expect(paragraphs).not.toContain('osascript')
    expect(paragraphs).toContain(kExternalChanges)
    expect(paragraphs).not.toContain('Chrome DevTools MCP')
    expect(message[1]).toContain('\n    "platform": "linux",\n')
    const summary = summaryOf(message[1]!)
    expect(Object.keys(summary)).toEqual([
      'platform',
      'osVersion',
      'arch',
      'shell',
      'shellArgs',
      'cwd',
      'timezone',
      'utcOffsetMinutes',
      'locale',
      'homeDirectory',
      'tempDirectory',
      'node',
      'nodeVersion',
      'python',
      'displays',
    ])
    // The clock's zone and locale win over the boot answer's.
    expect(summary).toMatchObject({ platform: 'linux', shell: '/bin/bash', shellArgs: ['-c'], timezone: 'UTC', utcOffsetMinutes: 0, locale: 'en-US', displays: null })
  })

  it('with AGENTS.md in the root: its text is the third element', async () => {
    const { host: tools, runtime } = host()
    runtime.entries = [
      { name: 'agents.md', directory: false, file: true },
      { name: 'AGENTS.md', directory: false, file: true },
    ]
    runtime.files.set('AGENTS.md', new TextEncoder().encode('# Rules\nUse tabs. ✓\n'))
    const message = await tools.systemMessage(false)
    expect(message).toHaveLength(3)
    expect(message[2]).toBe('# Rules\nUse tabs. ✓\n')
  })

  it('a folder named otherwise is not read', async () => {
    const { host: tools, runtime } = host()
    runtime.entries = [{ name: 'AGENTS.md.bak', directory: false, file: true }]
    expect(await tools.systemMessage(false)).toHaveLength(2)
    expect(runtime.actions.some(([action]) => action === 'read')).toBe(false)
  })

  it('invalid UTF-8 in AGENTS.md fails the call', async () => {
    const { host: tools, runtime } = host()
    runtime.entries = [{ name: 'AGENTS.md', directory: false, file: true }]
    runtime.files.set('AGENTS.md', Uint8Array.from([0x61, 0xff, 0x62]))
    await expect(tools.systemMessage(false)).rejects.toThrow()
  })

  it('an abort between the steps stops it', async () => {
    const { host: tools, runtime } = host()
    const controller = new AbortController()
    runtime.currentTime.mockImplementationOnce(async () => {
      controller.abort()
      return {}
    })
    await expect(tools.systemMessage(false, controller.signal)).rejects.toMatchObject({ name: 'AbortError' })
  })

  it('runtimes add pythons, nodes, commands and loginPath', async () => {
    const runtime = new FakeToolRuntime()
    runtime.environment = {
      ...kLinuxEnvironment,
      runtimes: {
        pythons: [
          { path: '/usr/bin/python3', version: '3.11.2', env: 'system', pip: true, packages: 42 },
          { path: '/opt/conda/bin/python', version: '3.12.1', env: 'conda', pip: false, packages: null },
        ],
        nodes: [
          { path: '/usr/bin/node', version: 'v20.19.2', npm: true },
          { path: '/opt/node', version: 'v22.1.0', npm: false },
        ],
        commands: ['git', 'rg', 'docker'],
        shellPath: '',
      },
    }
    const summary = summaryOf((await host(runtime).host.systemMessage(false))[1]!)
    expect(Object.keys(summary).slice(-4)).toEqual(['pythons', 'nodes', 'commands', 'loginPath'])
    expect(summary.pythons).toEqual(['/usr/bin/python3 3.11.2 pip 42 pkgs', '/opt/conda/bin/python 3.12.1 conda'])
    expect(summary.nodes).toEqual(['/usr/bin/node v20.19.2 npm', '/opt/node v22.1.0'])
    expect(summary.commands).toBe('git rg docker')
    expect(summary.loginPath).toBe('unavailable')
    ;(runtime.environment.runtimes as Record<string, unknown>).shellPath = '/usr/bin:/bin'
    expect(summaryOf((await host(runtime).host.systemMessage(false))[1]!).loginPath).toBeUndefined()
  })

  it.each([
    { platform: 'linux', chrome: true, external: false, has: [kConfinedChanges, 'The user enabled Chrome control.', kChromeTip], not: [kChromeTipWindows] },
    { platform: 'windows', chrome: true, external: true, has: [kChromeTipWindows, 'powershell.exe -NoProfile'], not: [kChromeTip, 'xdotool'] },
    { platform: 'macos', chrome: false, external: true, has: ['osascript', 'screencapture -x'], not: ['Chrome DevTools MCP'] },
    { platform: 'freebsd', chrome: false, external: true, has: [kExternalChanges], not: ['xdotool', 'osascript', 'powershell'] },
  ])('$platform, chrome $chrome, external changes $external', async ({ platform, chrome, external, has, not }) => {
    const runtime = new FakeToolRuntime()
    runtime.environment = { ...kLinuxEnvironment, platform }
    runtime.supportsExternalFileChanges = external
    const [paragraphs] = await host(runtime).host.systemMessage(chrome)
    for (const text of has) expect(paragraphs).toContain(text)
    for (const text of not) expect(paragraphs).not.toContain(text)
    if (chrome) expect(paragraphs).toContain(`when a uid becomes invalid. ${platform === 'windows' ? kChromeTipWindows : kChromeTip}`)
  })
})

describe('declarations', () => {
  it('nine tools in order, each an object schema without extra members', () => {
    const declarations = builtinDeclarations()
    expect(declarations.map((tool) => tool.name)).toEqual([...kBuiltinToolNames])
    for (const tool of declarations) {
      expect(tool.inputSchema.type).toBe('object')
      expect(tool.inputSchema.additionalProperties).toBe(false)
    }
    const bash = declarations[0]!.inputSchema as any
    expect(bash.required).toEqual(['code'])
    expect(bash.properties.timeout_seconds).toEqual({ type: 'integer', minimum: 1, maximum: 3600, default: 90, description: 'Execution timeout in seconds. Defaults to 90; allowed range: 1 to 3600.' })
    expect(bash.properties.files.items).toMatchObject({ required: ['url', 'path'], additionalProperties: false })
    const questions = (declarations[8]!.inputSchema as any).properties.questions
    expect(questions).toMatchObject({ minItems: 1, maxItems: 3 })
    expect(questions.items.properties.options).toMatchObject({ minItems: 2, maxItems: 3 })
    expect(questions.items.properties.options.items.required).toEqual(['label'])
  })

  it('bashTool on Linux: five lines, the nohup example and the shell in the code description', () => {
    const runtime = new FakeToolRuntime()
    const tool = host(runtime).host.bashTool
    const lines = tool.description.split('\n')
    expect(lines).toHaveLength(5)
    expect(lines[0]).toBe('Run local commands; use rg to search and read_file, write_file, and edit_file for file operations.')
    expect(lines[4]!.endsWith('check logs and the endpoint: nohup node server.js > server.log 2>&1 < /dev/null & echo $!')).toBe(true)
    const properties = (tool.inputSchema as any).properties
    expect(properties.code.description).toBe('Array of command lines for /bin/bash -c, joined with newlines for execution.')
    expect(properties.export_files.description).toBe('File paths to export after execution; prefer relative paths.')
    expect(properties.files.description).toBe('Files to download into the workspace before execution.')
    expect(properties.files.items.properties.url.description).toBe('HTTP/HTTPS URL of the file to download.')
  })

  it.each([
    { platform: 'macos', tail: 'Use macOS/BSD options for sed, date, and similar utilities.' },
    { platform: 'windows', tail: 'Invoke powershell.exe explicitly for PowerShell syntax.' },
  ])('bashTool on $platform', ({ platform, tail }) => {
    const tool = bashDeclaration({ platform, shell: 'sh', shellArgs: ['-c'] })
    expect((tool.inputSchema as any).properties.code.description).toBe(`Array of command lines for sh -c, joined with newlines. ${tail}`)
    if (platform === 'windows') expect(tool.description).toContain("-PassThru; $p.Id\"")
  })
})

describe('sanitizeSchema', () => {
  it.each([
    { name: 'drops $schema', input: { $schema: 'http://json-schema.org/draft-07/schema#', type: 'string' }, output: { type: 'string' } },
    { name: 'integer exclusive bounds become inclusive', input: { type: 'integer', exclusiveMinimum: 0, exclusiveMaximum: 10 }, output: { type: 'integer', minimum: 1, maximum: 9 } },
    { name: 'fractional bounds', input: { type: 'integer', exclusiveMinimum: 1.5, exclusiveMaximum: 7.2 }, output: { type: 'integer', minimum: 2, maximum: 7 } },
    { name: 'a tighter inclusive bound wins', input: { type: 'integer', minimum: 5, exclusiveMinimum: 0, maximum: 3, exclusiveMaximum: 10 }, output: { type: 'integer', minimum: 5, maximum: 3 } },
    { name: 'numbers keep exclusive bounds', input: { type: 'number', exclusiveMinimum: 0 }, output: { type: 'number', exclusiveMinimum: 0 } },
    { name: 'a boolean exclusive bound stays', input: { type: 'integer', exclusiveMinimum: true }, output: { type: 'integer', exclusiveMinimum: true } },
    {
      name: 'nested maps, values and lists',
      input: {
        type: 'object',
        properties: { a: { type: 'integer', exclusiveMinimum: 0 }, b: true },
        $defs: { d: { $schema: 'x', type: 'string' } },
        items: { type: 'integer', exclusiveMaximum: 5 },
        additionalProperties: false,
        anyOf: [{ type: 'integer', exclusiveMinimum: -1 }, 'x'],
        prefixItems: [{ $schema: 'y' }],
        not: { type: 'integer', exclusiveMinimum: 3 },
      },
      output: {
        type: 'object',
        properties: { a: { type: 'integer', minimum: 1 }, b: true },
        $defs: { d: { type: 'string' } },
        items: { type: 'integer', maximum: 4 },
        additionalProperties: false,
        anyOf: [{ type: 'integer', minimum: 0 }, 'x'],
        prefixItems: [{}],
        not: { type: 'integer', minimum: 4 },
      },
    },
  ])('$name', ({ input, output }) => {
    const before = JSON.stringify(input)
    expect(sanitizeSchema(input as Record<string, unknown>)).toEqual(output)
    expect(JSON.stringify(input)).toBe(before)
  })
})

describe('buildToolServers', () => {
  const plugin = { id: '7', type: 'plugin', config: { key: 'v' }, tools: ['search'] }
  const cloudPlugin = { id: '55', type: 'plugin', config: {}, tools: [] }
  const remote = { id: 'r1', type: 'remote', url: 'https://mcp.example', label: 'Remote', auth_type: 'auth', auth_key: 'k', custom_headers: {}, tools: ['t'], extra: 1 }
  const local = { id: 'l1', type: 'local', command: 'npx', config: { args: [] }, label: 'Local', tools: [] }
  const other = { id: 'o1', type: 'skill' }
  const all = [plugin, cloudPlugin, remote, local, other, { type: 'plugin', config: {} }]
  const mcpFields = (entry: Record<string, unknown>) => ({
    id: entry.id,
    type: entry.type,
    command: entry.command,
    config: entry.config,
    url: entry.url,
    label: entry.label,
    auth_type: entry.auth_type,
    auth_key: entry.auth_key,
    custom_headers: entry.custom_headers,
    tools: entry.tools,
  })

  it.each([
    { name: 'chat view, plugins allowed', model: { is_plugin: true }, mode: undefined, ids: ['7', '55', 'r1', 'l1'] },
    { name: 'chat view, MCP allowed', model: { is_mcp: true }, mode: undefined, ids: ['7', '55', 'r1', 'l1'] },
    { name: 'chat view, neither allowed', model: {}, mode: undefined, ids: ['r1', 'l1'] },
    { name: 'cloud agent', model: { is_plugin: true }, mode: 'cloud' as const, ids: ['7', '55', 'r1'] },
    { name: 'local agent', model: { is_plugin: true }, mode: 'local' as const, ids: ['7', 'r1', 'l1', kBuiltinServerId] },
    { name: 'local agent without a model', model: undefined, mode: 'local' as const, ids: ['r1', 'l1', kBuiltinServerId] },
  ])('$name', ({ model, mode, ids }) => {
    const list = buildToolServers(all, model, mode)
    expect(list.map((entry) => entry.id)).toEqual(ids)
  })

  it('shapes plugin and MCP entries and appends the built-in server last', () => {
    const list = buildToolServers([plugin, cloudPlugin, remote, local], { is_plugin: true }, 'local')
    expect(list[0]).toEqual({ id: '7', config: { key: 'v' }, tools: ['search'] })
    expect(list[1]).toEqual(mcpFields(remote))
    expect(list[2]).toEqual(mcpFields(local))
    expect(list[3]).toEqual({ id: kBuiltinServerId, type: 'local', label: '本地工作区', tools: builtinDeclarations() })
    expect(buildToolServers([{ id: 9, type: 'plugin', config: {}, tools: [] }], { is_mcp: true })).toEqual([{ id: 9 }])
  })

  it('the built-in label follows the interface language', () => {
    setLanguage('en-US')
    try {
      expect(buildToolServers([], undefined, 'local')[0]!.label).toBe('Local workspace')
    } finally {
      setLanguage('zh-CN')
    }
  })
})

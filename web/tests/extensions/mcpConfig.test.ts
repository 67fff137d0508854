import { describe, expect, it } from 'vitest'
import {
  checkServerUrl,
  checkStringMap,
  configToEnv,
  importMcpConfig,
  normalizeAuthType,
  parseLocalCommand,
  splitCommandLine,
} from '../../src/extensions/mcpConfig'
import { failure } from '../support/failure'

describe('launch text splitting', () => {
  // Each row is split, and parsed as a launch text: the first word is the command, the rest the args.
  it.each([
    ['npx -y "a b" \'c d\' e\\ f', ['npx', '-y', 'a b', 'c d', 'e f']],
    ['cmd "" x', ['cmd', '', 'x']],
    ["cmd ''", ['cmd', '']],
    ['run "" \'\'', ['run', '', '']],
    ['cmd "it\'s"', ['cmd', "it's"]],
    ["cmd 'say \"hi\"'", ['cmd', 'say "hi"']],
    [`echo "it's" '"x"'`, ['echo', "it's", '"x"']],
    ['cmd "a\\"b"', ['cmd', 'a"b']],
    [`echo "say \\"hi\\""`, ['echo', 'say "hi"']],
    ['cmd a\\\\b', ['cmd', 'a\\b']],
    [`echo a\\\\b`, ['echo', 'a\\b']],
    ['cmd a\\nb', ['cmd', 'a\\nb']],
    [`dir C:\\path\\to`, ['dir', 'C:\\path\\to']],
    ["cmd 'a\\b'", ['cmd', 'a\\b']],
    [`echo 'a\\ b'`, ['echo', 'a\\ b']],
    ['cmd "a\\b"', ['cmd', 'a\\b']],
    ['  spaced\t\targs  ', ['spaced', 'args']],
    [` \tuvx   tool\t--x  `, ['uvx', 'tool', '--x']],
    ['cmd a"b c"d', ['cmd', 'ab cd']],
    ['cmd a\\ ', ['cmd', 'a ']],
  ])('%s', (text, words) => {
    expect(splitCommandLine(text)).toEqual(words)
    expect(parseLocalCommand(text)).toEqual({ command: words[0], args: words.slice(1) })
  })

  it.each([['npx "open'], ["npx 'open"], ['npx "a\\"'], ['npx "a b'], ["npx 'a"]])('unclosed quote in %s', (text) => {
    expect(failure(() => parseLocalCommand(text))).toBe('启动命令的引号未闭合')
  })

  it('a command line gives command, args and env from the values', () => {
    expect(parseLocalCommand('npx -y "a b" \'c d\' e\\ f')).toEqual({ command: 'npx', args: ['-y', 'a b', 'c d', 'e f'] })
    expect(parseLocalCommand('node s.js', { A: 1, B: null, C: { x: 1 }, D: 'd', E: true })).toEqual({
      command: 'node',
      args: ['s.js'],
      env: { A: '1', C: '{"x":1}', D: 'd', E: 'true' },
    })
    expect(parseLocalCommand('srv --x', { A: 'a', B: { c: [1] }, C: true })).toEqual({ command: 'srv', args: ['--x'], env: { A: 'a', B: '{"c":[1]}', C: 'true' } })
    expect(parseLocalCommand('srv', null)).toEqual({ command: 'srv', args: [] })
  })

  it.each([
    ['', '请输入启动命令'],
    ['   ', '请输入启动命令'],
    ['"" x', '请输入启动命令'],
    ['{"args": []}', '请输入启动命令'],
    ['{"args":[]}', '请输入启动命令'],
    ['{"command": "  "}', '请输入启动命令'],
    ['{"command":" "}', '请输入启动命令'],
    ['{"command": "x", "args": "a"}', 'args 必须是字符串数组'],
    ['{"command": "x", "args": [1]}', 'args 必须是字符串数组'],
    ['{"command":"x","args":[1]}', 'args 必须是字符串数组'],
    ['{"command": "x", "cwd": " "}', 'cwd 必须是有效的目录路径'],
    ['{"command":"x","cwd":""}', 'cwd 必须是有效的目录路径'],
    ['{"command": "x", "cwd": 3}', 'cwd 必须是有效的目录路径'],
    ['{"command": "x", "env": {"A": 1}}', '请求头和环境变量必须是字符串键值对象'],
    ['{"command":"x","env":{"A":1}}', '请求头和环境变量必须是字符串键值对象'],
    ['{"command": "x", "env": ["A"]}', '请求头和环境变量必须是字符串键值对象'],
    ['{"command":"x","env":["A"]}', '请求头和环境变量必须是字符串键值对象'],
  ])('refuses %j', (text, message) => {
    expect(failure(() => parseLocalCommand(text))).toBe(message)
  })

  it('a JSON launch text overlays the configuration values on its env', () => {
    expect(parseLocalCommand('{"command":"uvx","args":["srv"],"env":{"K":"v"}}', { TOKEN: 5, OPT: null })).toEqual({
      command: 'uvx',
      args: ['srv'],
      env: { K: 'v', TOKEN: '5' },
    })
    expect(parseLocalCommand('{"command":"uvx","cwd":"/tmp"}')).toEqual({ command: 'uvx', args: [], cwd: '/tmp' })
    expect(parseLocalCommand('{"command":"uvx","cwd":"/srv"}')).toEqual({ command: 'uvx', args: [], cwd: '/srv' })
  })

  it('a JSON syntax error passes on', () => {
    expect(() => parseLocalCommand('{"command":')).toThrow(SyntaxError)
  })

  it('configToEnv and checkStringMap', () => {
    expect(configToEnv({ a: [1, 2], b: undefined, c: 0 })).toEqual({ a: '[1,2]', c: '0' })
    expect(configToEnv({ a: undefined, b: null, c: 'x', d: 0, e: [1, 'y'] })).toEqual({ c: 'x', d: '0', e: '[1,"y"]' })
    expect(checkStringMap({ A: 'x' })).toEqual({ A: 'x' })
    expect(checkStringMap({ A: 'b' })).toEqual({ A: 'b' })
    expect(failure(() => checkStringMap(null))).toBe('请求头和环境变量必须是字符串键值对象')
    expect(failure(() => checkStringMap('A=b'))).toBe('请求头和环境变量必须是字符串键值对象')
  })
})

describe('checkServerUrl', () => {
  const long = `https://example.com/${'a'.repeat(256 - 'https://example.com/'.length)}`
  it.each([
    ['  https://mcp.example.com/mcp  ', 'https://mcp.example.com/mcp', undefined],
    ['http://127.0.0.1:9/x', 'http://127.0.0.1:9/x', undefined],
    [long, undefined, '服务地址不能超过 255 字符'],
    [long.slice(0, 255), long.slice(0, 255), undefined],
    ['ftp://example.com/mcp', undefined, '服务地址必须使用 HTTP 或 HTTPS'],
    ['not a url', undefined, '请输入有效的 MCP 服务地址'],
    ['', undefined, '请输入有效的 MCP 服务地址'],
  ])('%s', (text, answer, message) => {
    if (message) expect(failure(() => checkServerUrl(text))).toBe(message)
    else expect(checkServerUrl(text)).toBe(answer)
  })
})

describe('normalizeAuthType', () => {
  it.each([
    ['key', 'auth'],
    ['auth', 'auth'],
    ['headers', 'headers'],
    [undefined, 'none'],
    [null, 'none'],
    ['', 'none'],
    ['none', 'none'],
  ])('%j → %s', (value, answer) => {
    expect(normalizeAuthType(value)).toBe(answer)
  })
  it.each([['bearer'], ['Auth'], [1]])('refuses %j', (value) => {
    expect(failure(() => normalizeAuthType(value))).toBe('不支持的鉴权方式')
  })
})

describe('importMcpConfig', () => {
  it('reads mcpServers with a remote entry with headers and a local entry', () => {
    const entries = importMcpConfig(
      JSON.stringify({
        mcpServers: {
          web: { url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer x' }, desc: 'Web tools' },
          files: { command: 'npx', args: ['-y', 'srv'], env: { K: 'v' } },
        },
      }),
    )
    expect(entries).toEqual([
      {
        name: 'web',
        desc: 'Web tools',
        type: 'remote',
        url: 'https://mcp.example.com/mcp',
        auth_type: 'headers',
        authProvided: true,
        custom_headers: { Authorization: 'Bearer x' },
      },
      { name: 'files', type: 'local', command: '{"command":"npx","args":["-y","srv"],"env":{"K":"v"}}', auth_type: 'none' },
    ])
  })

  it.each([
    ['a single server named by its name', { name: 'one', url: 'https://a.example/mcp', auth_type: 'key', auth_key: 'k' }, [
      { name: 'one', type: 'remote', url: 'https://a.example/mcp', auth_type: 'auth', authProvided: true, auth_key: 'k' },
    ]],
    ['a single unnamed local server', { command: 'uvx', args: ['x'] }, [{ name: '', type: 'local', command: '{"command":"uvx","args":["x"]}', auth_type: 'none' }]],
    ['every member of a plain object', { a: { url: 'http://h/a' }, b: { url: 'http://h/b', custom_headers: { X: '1' } } }, [
      { name: 'a', type: 'remote', url: 'http://h/a', auth_type: 'none', authProvided: false },
      { name: 'b', type: 'remote', url: 'http://h/b', auth_type: 'headers', authProvided: true, custom_headers: { X: '1' } },
    ]],
  ])('%s', (_name, value, answer) => {
    expect(importMcpConfig(JSON.stringify(value))).toEqual(answer)
  })

  it.each([
    ['[]', 'MCP 配置必须是 JSON 对象'],
    ['"x"', 'MCP 配置必须是 JSON 对象'],
    ['{}', '没有找到 MCP 配置'],
    ['{"mcpServers":{}}', '没有找到 MCP 配置'],
    ['{"mcpServers":{"a":{"url":"http://h","command":"x"}}}', '同一配置不能同时包含 url 和 command'],
    ['{"mcpServers":{"a":{"name":"x"}}}', 'MCP 配置需要 url 或 command'],
    ['{"mcpServers":{"a":"http://h"}}', 'MCP 配置需要 url 或 command'],
    ['{"mcpServers":{"a":{"url":"http://h","type":"plugin"}}}', '仅支持添加 Remote MCP 或 Local MCP'],
    ['{"mcpServers":{"a":{"url":"ftp://h"}}}', '服务地址必须使用 HTTP 或 HTTPS'],
    ['{"mcpServers":{"a":{"url":"http://h","auth_type":"oauth"}}}', '不支持的鉴权方式'],
    ['{"mcpServers":{"a":{"url":"http://h","headers":{"A":1}}}}', '请求头和环境变量必须是字符串键值对象'],
    ['{"mcpServers":{"a":{"command":"x","args":[2]}}}', 'args 必须是字符串数组'],
  ])('refuses %s', (text, message) => {
    expect(failure(() => importMcpConfig(text))).toBe(message)
  })
})

import { afterEach, describe, expect, it, vi } from 'vitest'
import { AgentToolHost, OutputKeeper, omittedMarker, type ToolBridge, type ToolResult } from '../../src/runtime/agentTools'
import {
  kBadDuration,
  kBadImagePaths,
  kBadOption,
  kBadOptionCount,
  kBadQuestion,
  kBadQuestionCount,
  kBadTimeout,
  kBadToolList,
  kContentTooLarge,
  kInvalidArguments,
  kMobileRefused,
  kNoEnvironment,
  kToolNotEnabled,
} from '../../src/runtime/agentTexts'
import { answerQuestions, questionRequests } from '../../src/runtime/questions'
import { FakeToolRuntime, type FakeProcess } from './fakeToolRuntime'
import { useChineseTexts } from '../support/language'

useChineseTexts()
afterEach(() => {
  vi.useRealTimers()
})

interface Setup {
  runtime: FakeToolRuntime
  host: AgentToolHost
  bridge: ToolBridge & { calls: unknown[][]; answers: Map<string, unknown>; connected: boolean }
  fetch: ReturnType<typeof vi.fn>
  upload: ReturnType<typeof vi.fn>
}

function setup(): Setup {
  const runtime = new FakeToolRuntime()
  const bridge = {
    connected: true,
    calls: [] as unknown[][],
    answers: new Map<string, unknown>(),
    async call<T>(method: string, params?: unknown, timeoutMs?: number): Promise<T> {
      bridge.calls.push([method, params, timeoutMs])
      const action = (params as { action?: string }).action
      return bridge.answers.get(`${method}:${action}`) as T
    },
  }
  const fetch = vi.fn(async (url: string) => new Response(`body of ${url}`, { status: url.endsWith('missing') ? 404 : 200 }))
  const upload = vi.fn(async (_file: Blob, name: string) => ({ url: `https://files.example/${name}` }))
  const host = new AgentToolHost(runtime, 'chat-1', { bridge, fetch: fetch as unknown as typeof globalThis.fetch, upload })
  return { runtime, host, bridge, fetch, upload }
}

function value(result: ToolResult): any {
  return JSON.parse(result.content[0]!.text!)
}

async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise
  } catch (error) {
    return (error as Error).message
  }
  throw new Error('expected a failure')
}

// Text of `length` characters with the surrogate pair U+1F600 starting at index `at`.
function withPair(length: number, at: number): string {
  return 'x'.repeat(at) + '\u{1F600}' + 'y'.repeat(length - at - 2)
}

describe('output kept by bash_exec', () => {
  const marker = () => omittedMarker()
  const n = () => Math.floor((12_000 - marker().length) / 2)

  it.each([
    { name: '12,000 characters, a pair across the head cut', text: withPair(12_000, 5_999) },
    { name: '8,000 characters, a pair across the head cut', text: withPair(8_000, 5_999) },
    { name: '6,000 characters', text: 'z'.repeat(6_000) },
  ])('$name: complete', ({ text }) => {
    for (const size of [1, 7, 4_096, text.length]) {
      const keeper = new OutputKeeper()
      for (let index = 0; index < text.length; index += size) keeper.push(text.slice(index, index + size))
      expect(keeper.result()).toEqual({ output: text, truncated: false, outputLength: text.length })
    }
  })

  it('12,001 characters with a pair across each cut: the halves drop the split surrogates', () => {
    const total = 12_001
    const chars = Array.from({ length: total }, (_, i) => String.fromCharCode(0x61 + (i % 26)))
    // A high surrogate ends the first piece, a low one starts the second.
    chars.splice(n() - 1, 2, '\uD83D', '\uDE00')
    chars.splice(total - n() - 1, 2, '\uD83D', '\uDE00')
    const text = chars.join('')
    expect(text.length).toBe(total)
    const keeper = new OutputKeeper()
    for (let index = 0; index < total; index += 1000) keeper.push(text.slice(index, index + 1000))
    const result = keeper.result()
    expect(result.truncated).toBe(true)
    expect(result.outputLength).toBe(12_001)
    expect(result.output).toBe(text.slice(0, n() - 1) + marker() + text.slice(total - n() + 1))
  })

  it('12,001 plain characters: head n, the marker, tail n', () => {
    const text = Array.from({ length: 12_001 }, (_, i) => String(i % 10)).join('')
    const keeper = new OutputKeeper()
    keeper.push(text)
    expect(keeper.result().output).toBe(text.slice(0, n()) + marker() + text.slice(-n()))
    expect(marker()).toContain('[输出超过 12000 字符')
  })

  it('megabytes of output keep only 6,000 characters at each end', () => {
    const keeper = new OutputKeeper()
    for (let i = 0; i < 500; i += 1) keeper.push('0123456789'.repeat(1000))
    expect(keeper.head.length).toBe(6_000)
    expect(keeper.tail.length).toBe(6_000)
    expect(keeper.result().outputLength).toBe(5_000_000)
  })
})

describe('bash_exec', () => {
  it.each([
    { name: 'timeout_seconds 0', args: { code: ['true'], timeout_seconds: 0 }, text: kBadTimeout },
    { name: 'timeout_seconds 3601', args: { code: ['true'], timeout_seconds: 3601 }, text: kBadTimeout },
    { name: 'timeout_seconds 1.5', args: { code: ['true'], timeout_seconds: 1.5 }, text: kBadTimeout },
    { name: 'timeout_seconds as text', args: { code: ['true'], timeout_seconds: '5' }, text: kBadTimeout },
    { name: 'code missing', args: {}, text: kInvalidArguments },
    { name: 'code with a number', args: { code: ['ls', 1] }, text: kInvalidArguments },
    { name: 'files not a list', args: { code: ['true'], files: { url: 'https://a', path: 'a' } }, text: kInvalidArguments },
    { name: 'file without a path', args: { code: ['true'], files: [{ url: 'https://a/x' }] }, text: kInvalidArguments },
    { name: 'file over ftp', args: { code: ['true'], files: [{ url: 'ftp://a/x', path: 'x' }] }, text: kInvalidArguments },
    { name: 'file with an unparsable url', args: { code: ['true'], files: [{ url: 'not a url', path: 'x' }] }, text: kInvalidArguments },
  ])('$name fails before anything runs', async ({ args, text }) => {
    const { host, runtime, fetch } = setup()
    expect(await failure(host.execute('bash_exec', args))).toBe(text)
    expect(runtime.spawned()).toBe(false)
    expect(fetch).not.toHaveBeenCalled()
  })

  it('runs the joined lines through the host shell in the workspace; keys in order; absent time-out is 90', async () => {
    const { host, runtime } = setup()
    runtime.onSpawn = (process) => {
      process.emit('one\r\n')
      process.emit('two\r\n')
      process.end(0)
    }
    const result = await host.execute('bash_exec', { code: ['echo one', 'echo two'] })
    expect(runtime.processes[0]!.command).toBe('/bin/bash')
    expect(runtime.processes[0]!.args).toEqual(['-c', 'echo one\necho two'])
    expect(runtime.processes[0]!.options).toEqual({ cwd: '/workspace' })
    expect(result.isError).toBeUndefined()
    expect(Object.keys(value(result))).toEqual(['exitCode', 'output', 'timedOut', 'timeoutSeconds', 'truncated', 'outputLength', 'exports'])
    expect(value(result)).toEqual({ exitCode: 0, output: 'one\r\ntwo\r\n', timedOut: false, timeoutSeconds: 90, truncated: false, outputLength: 10, exports: [] })
  })

  it('a command outliving its time-out is killed and reported as timed out', async () => {
    vi.useFakeTimers()
    const { host, runtime } = setup()
    runtime.onSpawn = (process) => process.emit('started\r\n')
    const running = host.execute('bash_exec', { code: ['sleep 600'], timeout_seconds: 2 })
    await vi.advanceTimersByTimeAsync(1_999)
    expect(runtime.processes[0]!.killed).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    const result = await running
    expect(runtime.processes[0]!.killed).toBe(1)
    expect(result.isError).toBe(true)
    expect(value(result)).toMatchObject({ exitCode: 137, output: 'started\r\n', timedOut: true, timeoutSeconds: 2 })
  })

  it('an abort kills the command and fails as aborted', async () => {
    const { host, runtime } = setup()
    let started!: () => void
    const spawned = new Promise<void>((resolve) => (started = resolve))
    runtime.onSpawn = () => started()
    const controller = new AbortController()
    const running = host.execute('bash_exec', { code: ['sleep 600'] }, controller.signal)
    await spawned
    controller.abort()
    await expect(running).rejects.toMatchObject({ name: 'AbortError' })
    expect(runtime.processes[0]!.killed).toBe(1)
  })

  it.each([
    { code: 2, exported: false },
    { code: 0, exported: true },
  ])('exit $code with export_files: exported only after success', async ({ code, exported }) => {
    const { host, runtime, upload } = setup()
    runtime.files.set('out/report.txt', new TextEncoder().encode('report'))
    runtime.files.set('/workspace/b', new TextEncoder().encode('b'))
    runtime.onSpawn = (process) => process.end(code)
    const result = await host.execute('bash_exec', { code: ['make'], export_files: ['out/report.txt', '/app/b'] })
    if (exported) {
      expect(result.isError).toBeUndefined()
      expect(value(result).exports).toEqual([
        { path: 'out/report.txt', url: 'https://files.example/report.txt' },
        { path: '/app/b', url: 'https://files.example/b' },
      ])
      expect(upload.mock.calls.map((call) => call[1])).toEqual(['report.txt', 'b'])
      expect(await (upload.mock.calls[0]![0] as Blob).text()).toBe('report')
    } else {
      expect(result.isError).toBe(true)
      expect(value(result)).toMatchObject({ exitCode: 2, exports: [] })
      expect(upload).not.toHaveBeenCalled()
      expect(runtime.actions.some(([action]) => action === 'read')).toBe(false)
    }
  })

  it.each([
    { name: 'a failed command leaves bad export_files unchecked', code: 1, exportFiles: 'x', error: undefined },
    { name: 'a successful command checks them', code: 0, exportFiles: 'x', error: kInvalidArguments },
    { name: 'a path that is not a text', code: 0, exportFiles: [3], error: kInvalidArguments },
  ])('$name', async ({ code, exportFiles, error }) => {
    const { host, runtime } = setup()
    runtime.onSpawn = (process) => process.end(code)
    const running = host.execute('bash_exec', { code: ['x'], export_files: exportFiles })
    if (error) expect(await failure(running)).toBe(error)
    else expect((await running).isError).toBe(true)
  })

  it('an export whose upload fails fails the call with the service message', async () => {
    const { host, runtime, upload } = setup()
    runtime.files.set('a', new Uint8Array([1]))
    upload.mockRejectedValueOnce(new Error('文件过大'))
    expect(await failure(host.execute('bash_exec', { code: ['x'], export_files: ['a'] }))).toBe('文件过大')
  })

  it('downloads files one after another into their mapped paths before running', async () => {
    const { host, runtime, fetch } = setup()
    await host.execute('bash_exec', {
      code: ['cat a b'],
      files: [
        { url: 'https://files.example/a', path: 'in/a' },
        { url: 'http://files.example/b', path: '/app/b' },
      ],
    })
    expect(fetch.mock.calls.map((call) => call[0])).toEqual(['https://files.example/a', 'http://files.example/b'])
    expect(runtime.actions.filter(([action]) => action !== 'read_text').map(([action, path]) => `${action} ${path}`).slice(0, 3)).toEqual([
      'write in/a',
      'write /workspace/b',
      'spawn /bin/bash',
    ])
    expect(new TextDecoder().decode(runtime.files.get('/workspace/b'))).toBe('body of http://files.example/b')
  })

  it('a download answered 404 fails with its status and runs nothing', async () => {
    const { host, runtime } = setup()
    expect(await failure(host.execute('bash_exec', { code: ['x'], files: [{ url: 'https://f/missing', path: 'm' }] }))).toBe('HTTP 404')
    expect(runtime.spawned()).toBe(false)
  })
})

describe('sleep', () => {
  it.each([0, 60_001, 2.5, '10', undefined])('duration_ms %s fails', async (duration) => {
    const { host } = setup()
    expect(await failure(host.execute('sleep', { duration_ms: duration }))).toBe(kBadDuration)
  })

  it('waits the time given and reports it', async () => {
    vi.useFakeTimers()
    const { host } = setup()
    const sleeping = host.execute('sleep', { duration_ms: 1_500 })
    await vi.advanceTimersByTimeAsync(1_500)
    expect(value(await sleeping)).toEqual({ elapsed_ms: 1_500 })
  })

  it('an abort ends it at once', async () => {
    vi.useFakeTimers()
    const { host } = setup()
    const controller = new AbortController()
    const sleeping = host.execute('sleep', { duration_ms: 60_000 }, controller.signal)
    await vi.advanceTimersByTimeAsync(10)
    controller.abort()
    await expect(sleeping).rejects.toMatchObject({ name: 'AbortError' })
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('request_user_input', () => {
  const q = (id: unknown, extra: Record<string, unknown> = {}) => ({ id, question: 'Which?', ...extra })
  it.each([
    { name: 'no questions', questions: [], text: kBadQuestionCount },
    { name: 'four questions', questions: [q('a'), q('b'), q('c'), q('d')], text: kBadQuestionCount },
    { name: 'not a list', questions: 'a', text: kBadQuestionCount },
    { name: 'id "constructor"', questions: [q('constructor')], text: kBadQuestion },
    { name: 'id "__proto__"', questions: [q('__proto__')], text: kBadQuestion },
    { name: 'a repeated id', questions: [q('a'), q('a')], text: kBadQuestion },
    { name: 'a blank id', questions: [q('  ')], text: kBadQuestion },
    { name: 'a blank question', questions: [{ id: 'a', question: ' ' }], text: kBadQuestion },
    { name: 'one option', questions: [q('a', { options: [{ label: 'x' }] })], text: kBadOptionCount },
    { name: 'four options', questions: [q('a', { options: ['1', '2', '3', '4'].map((label) => ({ label })) })], text: kBadOptionCount },
    { name: 'two options of one label', questions: [q('a', { options: [{ label: 'x' }, { label: 'x' }] })], text: kBadOption },
    { name: 'a blank label', questions: [q('a', { options: [{ label: 'x' }, { label: '' }] })], text: kBadOption },
    { name: 'a description that is a number', questions: [q('a', { options: [{ label: 'x' }, { label: 'y', description: 1 }] })], text: kBadOption },
  ])('$name fails', async ({ questions, text }) => {
    const { host } = setup()
    expect(await failure(host.execute('request_user_input', { questions }))).toBe(text)
    expect(questionRequests).toHaveLength(0)
  })

  it('waits for complete answers; two questions without options offer free text only', async () => {
    const { host } = setup()
    const asking = host.execute('request_user_input', {
      questions: [
        { id: 'name', question: 'Name?' },
        { id: 'lang', question: 'Language?', options: [{ label: 'TS', description: 'typed', extra: 1 }, { label: 'JS' }] },
      ],
    })
    await Promise.resolve()
    expect(questionRequests).toHaveLength(1)
    const request = questionRequests[0]!
    expect(request.sessionId).toBe('chat-1')
    expect(request.questions).toEqual([
      { id: 'name', question: 'Name?' },
      { id: 'lang', question: 'Language?', options: [{ label: 'TS', description: 'typed' }, { label: 'JS' }] },
    ])
    request.answers.name = 'Ada'
    request.answers.lang = '  '
    answerQuestions(request.id)
    answerQuestions('unknown-id')
    expect(questionRequests).toHaveLength(1)
    request.answers.lang = 'TS'
    answerQuestions(request.id)
    expect(value(await asking)).toEqual({ cancelled: false, answers: { name: 'Ada', lang: 'TS' } })
    expect(questionRequests).toHaveLength(0)
  })

  it('skipping answers cancelled with no answers', async () => {
    const { host } = setup()
    const asking = host.execute('request_user_input', { questions: [{ id: 'a', question: 'A?' }] })
    await Promise.resolve()
    questionRequests[0]!.answers.a = 'typed but skipped'
    answerQuestions(questionRequests[0]!.id, true)
    expect(value(await asking)).toEqual({ cancelled: true, answers: {} })
  })

  it('an abort withdraws the pending question', async () => {
    const { host } = setup()
    const controller = new AbortController()
    const asking = host.execute('request_user_input', { questions: [{ id: 'a', question: 'A?' }] }, controller.signal)
    await Promise.resolve()
    expect(questionRequests).toHaveLength(1)
    controller.abort()
    await expect(asking).rejects.toMatchObject({ name: 'AbortError' })
    expect(questionRequests).toHaveLength(0)
  })
})

describe('file and image tools', () => {
  it.each([
    { name: 'nine paths', paths: Array.from({ length: 9 }, (_, i) => `/tmp/${i}.png`) },
    { name: 'no path', paths: [] },
    { name: 'a blank path', paths: ['a.png', '  '] },
    { name: 'an empty path', paths: [''] },
    { name: 'a path that is a number', paths: [1] },
    { name: 'not a list', paths: '/tmp/a.png' },
  ])('view_image with $name fails before the host is asked', async ({ paths }) => {
    const { host, runtime } = setup()
    expect(await failure(host.execute('view_image', { paths }))).toBe(kBadImagePaths)
    expect(runtime.actions).toEqual([])
  })

  it('view_image maps /app, keeps other paths, and answers a caption and an image per path', async () => {
    const { host, runtime } = setup()
    const result = await host.execute('view_image', { paths: ['/app/shot.png', '/tmp/outside.png'] })
    expect(runtime.actions).toEqual([['read_images', ['/workspace/shot.png', '/tmp/outside.png']]])
    expect(result).toEqual({
      content: [
        { type: 'text', text: '图片：/home/user/work/shot.png' },
        { type: 'image', data: 'iVBORw0=', mimeType: 'image/png' },
        { type: 'text', text: '图片：/tmp/outside.png' },
        { type: 'image', data: 'iVBORw0=', mimeType: 'image/png' },
      ],
    })
  })

  it.each([
    { name: '1,000,001 characters', args: { path: 'a.txt', content: 'x'.repeat(1_000_001) }, text: kContentTooLarge },
    { name: 'content missing', args: { path: 'a.txt' }, text: kInvalidArguments },
    { name: 'a path that is not a text', args: { path: 1, content: '' }, text: kInvalidArguments },
  ])('write_file with $name fails before the host is asked', async ({ args, text }) => {
    const { host, runtime } = setup()
    expect(await failure(host.execute('write_file', args))).toBe(text)
    expect(runtime.actions).toEqual([])
  })

  it.each([
    { args: { path: '/app/src/a.txt', content: 'x'.repeat(1_000_000) }, sent: ['write_text', '/workspace/src/a.txt', 1_000_000, false, undefined] },
    { args: { path: 'a.txt', content: 'more', append: true }, sent: ['write_text', 'a.txt', 4, true, undefined] },
    { args: { path: 'a.txt', content: 'more', append: 'yes' }, sent: ['write_text', 'a.txt', 4, false, undefined] },
  ])('write_file $args.path append=$args.append', async ({ args, sent }) => {
    const { host, runtime } = setup()
    const result = await host.execute('write_file', args)
    expect(runtime.actions).toEqual([sent])
    expect(value(result)).toEqual({ path: sent[1], written: true })
  })

  it('write_file and edit_file carry the approved target', async () => {
    const { host, runtime } = setup()
    await host.execute('write_file', { path: '/etc/x.conf', content: 'a' }, undefined, '/etc/x.conf')
    const edited = await host.execute('edit_file', { path: '/app/a', old_str: 'a', new_str: 'b', replace_all: true }, undefined, '/real/a')
    expect(runtime.actions).toEqual([
      ['write_text', '/etc/x.conf', 1, false, '/etc/x.conf'],
      ['edit', '/workspace/a', 'a', 'b', true, '/real/a'],
    ])
    expect(value(edited)).toEqual({ edited: true })
  })

  it.each([{ old_str: 'a', new_str: 1 }, { path: 'a', new_str: 'b' }, { path: 'a', old_str: 'a' }])('edit_file %j fails', async (args) => {
    const { host, runtime } = setup()
    expect(await failure(host.execute('edit_file', args))).toBe(kInvalidArguments)
    expect(runtime.actions).toEqual([])
  })

  it.each([
    { args: {}, path: '/workspace' },
    { args: { path: 3 }, path: '/workspace' },
    { args: { path: '/app/src' }, path: '/workspace/src' },
  ])('list_files $args lists $path with name, directory and file only', async ({ args, path }) => {
    const { host, runtime } = setup()
    runtime.entries = [
      { name: 'src', directory: true, file: false, symlink: false },
      { name: 'link', directory: false, file: false, symlink: true },
    ]
    const result = await host.execute('list_files', args)
    expect(runtime.actions).toEqual([['readdir', path]])
    expect(value(result)).toEqual([
      { name: 'src', directory: true, file: false },
      { name: 'link', directory: false, file: false },
    ])
  })

  it.each([
    { args: { path: 'a' }, sent: ['read_text', 'a', 1, 200] },
    { args: { path: '/app', offset_line: 0, limit_lines: 0 }, sent: ['read_text', '/workspace', 0, 0] },
    { args: { path: 'a', offset_line: '3', limit_lines: 1000 }, sent: ['read_text', 'a', 1, 1000] },
  ])('read_file $args', async ({ args, sent }) => {
    const { host, runtime } = setup()
    expect(await host.execute('read_file', args)).toEqual({ content: [{ type: 'text', text: '   1 | text' }] })
    expect(runtime.actions).toEqual([sent])
  })

  it('read_file without a text path and an unknown tool fail', async () => {
    const { host } = setup()
    expect(await failure(host.execute('read_file', {}))).toBe(kInvalidArguments)
    expect(await failure(host.execute('rm_rf', {}))).toBe(kToolNotEnabled)
  })

  it('curr_time answers the host clock', async () => {
    const { host } = setup()
    expect(value(await host.execute('curr_time'))).toMatchObject({ currentDate: '2026-12-14', timezone: 'UTC' })
  })

  it('an aborted signal fails at once', async () => {
    const { host, runtime } = setup()
    const controller = new AbortController()
    controller.abort()
    await expect(host.execute('curr_time', {}, controller.signal)).rejects.toMatchObject({ name: 'AbortError' })
    expect(runtime.currentTime).not.toHaveBeenCalled()
  })
})

describe('externalFileChangeTarget', () => {
  it.each([
    { path: '', supports: true, target: null, expected: kInvalidArguments },
    { path: '  ', supports: true, target: null, expected: kInvalidArguments },
    { path: 7, supports: true, target: null, expected: kInvalidArguments },
    { path: 'inside.txt', supports: true, target: null, expected: undefined },
    { path: '/etc/hosts.d/x', supports: true, target: '/etc/hosts.d/x', expected: '/etc/hosts.d/x' },
    { path: '/etc/hosts.d/x', supports: false, target: '/etc/hosts.d/x', expected: undefined },
  ])('$path (external changes $supports) → $expected', async ({ path, supports, target, expected }) => {
    const { host, runtime } = setup()
    runtime.supportsExternalFileChanges = supports
    runtime.externalTarget = target
    if (expected === kInvalidArguments) expect(await failure(host.externalFileChangeTarget(path))).toBe(kInvalidArguments)
    else expect(await host.externalFileChangeTarget(path)).toBe(expected)
  })

  it('asks for the mapped path', async () => {
    const { host, runtime } = setup()
    await host.externalFileChangeTarget('/app/x')
    expect(runtime.actions).toEqual([['file_change_target', '/workspace/x']])
  })
})

describe('browser tools and the tool host life', () => {
  it.each([{ tools: 'x' }, { tools: [{ name: 'a' }] }, { tools: [{ inputSchema: {} }] }, { tools: [{ name: 1, inputSchema: {} }] }, undefined])(
    'an invalid tool list %j fails',
    async (answer) => {
      const { host, bridge } = setup()
      bridge.answers.set('browser:tools', answer)
      expect(await failure(host.browserTools())).toBe(kBadToolList)
    },
  )

  it('lists the tools with sanitised schemas, routes their calls and stops browser control on close', async () => {
    const { host, bridge, runtime } = setup()
    const schema = { $schema: 'x', type: 'object', properties: { n: { type: 'integer', exclusiveMinimum: 0 } } }
    bridge.answers.set('browser:tools', { tools: [{ name: 'list_pages', description: 'd', inputSchema: schema }] })
    bridge.answers.set('browser:call', { content: [{ type: 'text', text: 'pages' }] })
    const tools = await host.browserTools()
    expect(bridge.calls[0]).toEqual(['browser', { action: 'tools', data: { session: 'chat-1', workspace: '/home/user/work' } }, 180_000])
    expect(tools).toEqual([{ name: 'list_pages', description: 'd', inputSchema: { type: 'object', properties: { n: { type: 'integer', minimum: 1 } } } }])
    expect(host.isBrowserTool('list_pages')).toBe(true)
    expect(host.isBrowserTool('bash_exec')).toBe(false)
    expect(await host.execute('list_pages', { x: 1 })).toEqual({ content: [{ type: 'text', text: 'pages' }] })
    expect(bridge.calls[1]).toEqual(['browser', { action: 'call', data: { session: 'chat-1', name: 'list_pages', arguments: { x: 1 } } }, 180_000])
    await host.close()
    expect(bridge.calls[2]).toEqual(['browser', { action: 'stop', data: { session: 'chat-1' } }, 30_000])
    expect(runtime.teardown).toHaveBeenCalledTimes(1)
    expect(host.browserOpened).toBe(false)
  })

  it.each([
    { opened: false, connected: true },
    { opened: true, connected: false },
  ])('close without a stop (opened $opened, connected $connected)', async ({ opened, connected }) => {
    const { host, bridge, runtime } = setup()
    host.browserOpened = opened
    bridge.connected = connected
    await host.close()
    expect(bridge.calls).toEqual([])
    expect(runtime.teardown).toHaveBeenCalledTimes(1)
  })

  it('a stop that fails still tears the runtime down', async () => {
    const { host, bridge, runtime } = setup()
    host.browserOpened = true
    bridge.call = async () => {
      throw new Error('浏览器操作已取消')
    }
    await host.close()
    expect(runtime.teardown).toHaveBeenCalledTimes(1)
  })

  it('refuses a phone with the mobile text', async () => {
    expect(await failure(AgentToolHost.open('chat-1', { mobile: true }))).toBe(kMobileRefused)
  })

  it('a runtime without an environment refuses what needs it', async () => {
    const { host, runtime } = setup()
    runtime.environment = undefined
    expect(await failure(host.execute('bash_exec', { code: ['true'] }))).toBe(kNoEnvironment)
    expect(() => host.workspace).toThrow(kNoEnvironment)
    expect(runtime.spawned()).toBe(false)
  })

  it('paths: /app is the workspace, everything else unchanged', () => {
    const { host } = setup()
    expect(['/app', '/app/', '/app/a/b', '/apps', 'app/x', '/workspace/a', 'rel'].map((p) => host.path(p))).toEqual([
      '/workspace',
      '/workspace/',
      '/workspace/a/b',
      '/apps',
      'app/x',
      '/workspace/a',
      'rel',
    ])
  })
})

describe('processes left by abort', () => {
  it('a process ended by the host after an abort is not reported', async () => {
    const { host, runtime } = setup()
    const controller = new AbortController()
    runtime.onSpawn = (process: FakeProcess) => {
      process.emit('partial')
      controller.abort()
    }
    await expect(host.execute('bash_exec', { code: ['x'] }, controller.signal)).rejects.toMatchObject({ name: 'AbortError' })
  })
})

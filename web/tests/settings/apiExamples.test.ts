import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type IncomingMessage, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  bodyWith,
  buildRequest,
  claudeCodeConfiguration,
  codexConfiguration,
  exampleCode,
  formatForFamily,
  kFormats,
  kLanguages,
  kNoteCurl,
  kNoteEnvironment,
  kNoteFiles,
  kScenarios,
  systemForPlatform,
  toolNote,
  type CallFormat,
  type Language,
  type ScenarioKey,
} from '../../src/settings/apiExamples'

const model = 'test-model/v1:beta'
const callScenarios = kScenarios.filter((s) => s.prompt !== undefined).map((s) => s.key)
const history = [
  ['user', '我打算周末去杭州两天，想看自然风景，也想体验当地美食。'],
  ['assistant', '第一天可以游览西湖和周边街区，第二天去龙井村或九溪，餐饮以当地杭帮菜为主。'],
] as const
const prompt = (key: ScenarioKey) => kScenarios.find((s) => s.key === key)!.prompt!

function request(format: CallFormat, scenario: ScenarioKey, imageType = 'image/png') {
  const built = buildRequest({ format, scenario, model, imageType, filePath: '/tmp/files/report.pdf' })
  return built && { path: built.path, headers: built.headers, body: bodyWith(built.body, 'QUJD'), stream: built.stream }
}

describe('the generated requests', () => {
  const bearer = [['Content-Type', 'application/json'], ['Authorization', 'Bearer YOUR_API_KEY']]
  it.each<[CallFormat, ScenarioKey, unknown]>([
    ['responses', 'text', { path: '/v1/responses', headers: bearer, body: { model, input: prompt('text') }, stream: false }],
    ['responses', 'multi', {
      path: '/v1/responses', headers: bearer, stream: false,
      body: { model, input: [...history.map(([role, content]) => ({ role, content })), { role: 'user', content: [{ type: 'input_text', text: prompt('multi') }] }] },
    }],
    ['responses', 'image', {
      path: '/v1/responses', headers: bearer, stream: false,
      body: { model, input: [{ role: 'user', content: [{ type: 'input_text', text: prompt('image') }, { type: 'input_image', image_url: 'data:image/png;base64,QUJD' }] }] },
    }],
    ['responses', 'document', {
      path: '/v1/responses', headers: bearer, stream: false,
      body: { model, input: [{ role: 'user', content: [{ type: 'input_text', text: prompt('document') }, { type: 'input_file', filename: 'report.pdf', file_data: 'data:application/pdf;base64,QUJD' }] }] },
    }],
    ['responses', 'stream', { path: '/v1/responses', headers: bearer, body: { model, input: prompt('stream'), stream: true }, stream: true }],
    ['claude', 'text', {
      path: '/v1/messages', stream: false,
      headers: [['Content-Type', 'application/json'], ['x-api-key', 'YOUR_API_KEY'], ['anthropic-version', '2023-06-01']],
      body: { model, max_tokens: 1024, messages: [{ role: 'user', content: prompt('text') }] },
    }],
    ['claude', 'multi', expect.objectContaining({
      body: { model, max_tokens: 1024, messages: [...history.map(([role, content]) => ({ role, content })), { role: 'user', content: prompt('multi') }] },
    })],
    ['claude', 'image', expect.objectContaining({
      body: { model, max_tokens: 1024, messages: [{ role: 'user', content: [{ type: 'text', text: prompt('image') }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'QUJD' } }] }] },
    })],
    ['claude', 'document', expect.objectContaining({
      body: { model, max_tokens: 1024, messages: [{ role: 'user', content: [{ type: 'text', text: prompt('document') }, { type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: 'QUJD' } }] }] },
    })],
    ['claude', 'stream', expect.objectContaining({ body: { model, max_tokens: 1024, messages: [{ role: 'user', content: prompt('stream') }], stream: true }, stream: true })],
    ['gemini', 'text', {
      path: '/v1beta/models/test-model%2Fv1%3Abeta:generateContent', stream: false,
      headers: [['Content-Type', 'application/json'], ['x-goog-api-key', 'YOUR_API_KEY']],
      body: { contents: [{ role: 'user', parts: [{ text: prompt('text') }] }] },
    }],
    ['gemini', 'multi', expect.objectContaining({
      body: { contents: [{ role: 'user', parts: [{ text: history[0][1] }] }, { role: 'model', parts: [{ text: history[1][1] }] }, { role: 'user', parts: [{ text: prompt('multi') }] }] },
    })],
    ['gemini', 'image', expect.objectContaining({ body: { contents: [{ role: 'user', parts: [{ text: prompt('image') }, { inlineData: { mimeType: 'image/png', data: 'QUJD' } }] }] } })],
    ['gemini', 'document', expect.objectContaining({ body: { contents: [{ role: 'user', parts: [{ text: prompt('document') }, { inlineData: { mimeType: 'application/pdf', data: 'QUJD' } }] }] } })],
    ['gemini', 'stream', expect.objectContaining({
      path: '/v1beta/models/test-model%2Fv1%3Abeta:streamGenerateContent?alt=sse', stream: true,
      body: { contents: [{ role: 'user', parts: [{ text: prompt('stream') }] }] },
    })],
    ['deepseek', 'text', { path: '/v1/chat/completions', headers: bearer, body: { model, messages: [{ role: 'user', content: prompt('text') }] }, stream: false }],
    ['deepseek', 'multi', expect.objectContaining({ body: { model, messages: [...history.map(([role, content]) => ({ role, content })), { role: 'user', content: prompt('multi') }] } })],
    ['deepseek', 'image', expect.objectContaining({
      body: { model, messages: [{ role: 'user', content: [{ type: 'text', text: prompt('image') }, { type: 'image_url', image_url: { url: 'data:image/png;base64,QUJD' } }] }] },
    })],
    ['deepseek', 'document', undefined],
    ['deepseek', 'stream', expect.objectContaining({ body: { model, messages: [{ role: 'user', content: prompt('stream') }], stream: true }, stream: true })],
  ])('%s · %s', (format, scenario, expected) => {
    expect(request(format, scenario)).toEqual(expected)
  })

  it.each([
    ['claude', 'claude'],
    ['gemini', 'gemini'],
    ['deepseek', 'deepseek'],
    [undefined, 'responses'],
    ['openai', 'responses'],
  ] as const)('a model of family %s presets %s', (family, format) => {
    expect(formatForFamily(family)).toBe(format)
  })

  it.each([
    ['Win32', 'windows'],
    ['Linux x86_64', 'linux'],
    ['MacIntel', 'macos'],
    ['', 'macos'],
  ])('platform %s presets %s', (platform, system) => {
    expect(systemForPlatform(platform)).toBe(system)
  })
})

describe('notes', () => {
  it.each<[Language, ScenarioKey, string[]]>([
    ['curl', 'text', [kNoteCurl]],
    ['node', 'text', [kNoteEnvironment]],
    ['python', 'image', [kNoteEnvironment, kNoteFiles]],
    ['curl', 'document', [kNoteCurl, kNoteFiles]],
  ])('%s · %s', (language, scenario, notes) => {
    expect(exampleCode({ format: 'claude', scenario, model, language, base: 'http://x/api' })?.notes).toEqual(notes)
  })

  it('DeepSeek Chat offers no PDF example in any language', () => {
    for (const { key } of kLanguages) {
      expect(exampleCode({ format: 'deepseek', scenario: 'document', model, language: key, base: 'http://x/api' })).toBeUndefined()
    }
  })
})

describe('tool configurations', () => {
  it('Codex: TOML with the gateway base followed by /v1', () => {
    const config = codexConfiguration('gpt-5.1', 'http://127.0.0.1:17860/api', 'linux')
    expect(config.path).toBe('~/.codex/config.toml')
    expect(config.text).toBe(
      [
        'model = "gpt-5.1"',
        'model_provider = "quorvane"',
        '',
        '[model_providers.quorvane]',
        'name = "Quorvane"',
        'base_url = "http://127.0.0.1:17860/api/v1"',
        'experimental_bearer_token = "YOUR_API_KEY"',
        'wire_api = "responses"',
        'requires_openai_auth = false',
        'supports_websockets = false',
        '',
      ].join('\n'),
    )
    expect(codexConfiguration('m', 'b', 'windows').path).toBe('%USERPROFILE%\\.codex\\config.toml')
    expect(toolNote(config)).toBe('将配置合并到 ~/.codex/config.toml，替换 YOUR_API_KEY 后重新打开 Codex。')
  })

  it('Claude Code: JSON with 4-space indentation and a final newline', () => {
    const config = claudeCodeConfiguration('claude-sonnet-4-5', 'http://127.0.0.1:17860/api', 'macos')
    expect(config.path).toBe('~/.claude/settings.json')
    expect(config.text.endsWith('}\n')).toBe(true)
    expect(config.text).toContain('\n    "env": {\n        "ANTHROPIC_BASE_URL": "http://127.0.0.1:17860/api",')
    expect(JSON.parse(config.text)).toEqual({
      env: {
        ANTHROPIC_BASE_URL: 'http://127.0.0.1:17860/api',
        ANTHROPIC_AUTH_TOKEN: 'YOUR_API_KEY',
        ANTHROPIC_MODEL: 'claude-sonnet-4-5',
        ANTHROPIC_DEFAULT_OPUS_MODEL: 'claude-sonnet-4-5',
        ANTHROPIC_DEFAULT_SONNET_MODEL: 'claude-sonnet-4-5',
        ANTHROPIC_DEFAULT_HAIKU_MODEL: 'claude-sonnet-4-5',
      },
    })
    expect(claudeCodeConfiguration('m', 'b', 'windows').path).toBe('%USERPROFILE%\\.claude\\settings.json')
  })
})

// ---- the examples run ---------------------------------------------------------------------------

interface Received {
  method: string
  url: string
  headers: IncomingMessage['headers']
  body: unknown
}

let server: Server
let base = ''
let scratch = ''
const received: Received[] = []

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qvx-examples-'))
  writeFileSync(join(scratch, 'image.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 250]))
  writeFileSync(join(scratch, 'document.pdf'), '%PDF-1.4 tiny')
  server = createServer((req, res) => {
    const chunks: Buffer[] = []
    req.on('data', (chunk: Buffer) => chunks.push(chunk))
    req.on('end', () => {
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null') as Record<string, unknown>
      received.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body })
      if (body && (body.stream === true || (req.url ?? '').includes('alt=sse'))) {
        res.writeHead(200, { 'content-type': 'text/event-stream' })
        res.write('data: {"delta":"one"}\n\n')
        res.end('data: {"delta":"two"}\n\n')
        return
      }
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ answer: 'ok' }))
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/api`
})

afterAll(() => {
  server.close()
  rmSync(scratch, { recursive: true, force: true })
})

const kRunners: Record<Language, { file: string; command: string }> = {
  node: { file: 'example.mjs', command: process.execPath },
  curl: { file: 'example.sh', command: '/bin/bash' },
  python: { file: 'example.py', command: '/usr/bin/python3' },
  java: { file: 'Example.java', command: '/usr/bin/java' },
  php: { file: 'example.php', command: '/usr/bin/php' },
}

// Runs an example as a child; the server above answers it from this process, so never synchronously.
function run(language: Language, code: string, env: Record<string, string>): Promise<{ status: number | null; stdout: string; stderr: string }> {
  const runner = kRunners[language]
  const file = join(scratch, runner.file)
  writeFileSync(file, code)
  const child = spawn(runner.command, [file], { cwd: scratch, env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: scratch, ...env } })
  let stdout = ''
  let stderr = ''
  child.stdout.on('data', (chunk) => (stdout += chunk))
  child.stderr.on('data', (chunk) => (stderr += chunk))
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, stdout, stderr })))
}

const cases = kFormats.flatMap(({ key: format }) =>
  callScenarios.filter((scenario) => !(format === 'deepseek' && scenario === 'document')).map((scenario) => [format, scenario] as const),
)

describe.each(kLanguages.map(({ key }) => key))('the %s examples run against a local server', { timeout: 60_000 }, (language) => {
  it.each(cases)('%s · %s', async (format, scenario) => {
    const example = exampleCode({ format, scenario, model, language, base: `${base}/v1`.replace(/\/v1$/, '/') })!
    const env: Record<string, string> = language === 'curl' ? {} : { API_KEY: 'sk-local' }
    const before = received.length
    const done = await run(language, language === 'curl' ? example.code.replaceAll('YOUR_API_KEY', 'sk-local') : example.code, env)
    expect(done.stderr).toBe('')
    expect(done.status).toBe(0)
    const built = buildRequest({ format, scenario, model, filePath: scenario === 'document' ? 'document.pdf' : 'image.jpg' })!
    const file = scenario === 'document' ? '%PDF-1.4 tiny' : Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 250])
    expect(received.length).toBe(before + 1)
    const got = received.at(-1)!
    expect(got.method).toBe('POST')
    expect(got.url).toBe(`/api${built.path}`)
    expect(got.body).toEqual(bodyWith(built.body, Buffer.from(file).toString('base64')))
    for (const [name, value] of built.headers) expect(got.headers[name.toLowerCase()]).toBe(value.replace('YOUR_API_KEY', 'sk-local'))
    expect(done.stdout).toContain(built.stream ? 'two' : 'ok')
  })

  it('an error status stops the example with a failure', async () => {
    const example = exampleCode({ format: 'responses', scenario: 'text', model, language, base })!
    const refusing = createServer((_req, res) => res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"no key"}'))
    await new Promise<void>((resolve) => refusing.listen(0, '127.0.0.1', resolve))
    const url = `http://127.0.0.1:${(refusing.address() as AddressInfo).port}/api`
    const done = await run(language, example.code, { API_BASE_URL: url })
    refusing.close()
    expect(done.status).not.toBe(0)
    expect(done.stdout + done.stderr).toContain('no key')
  })
})

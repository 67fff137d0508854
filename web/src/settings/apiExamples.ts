// The call examples and tool configurations of the API console: for a model, a scenario, a call
// format and a language, the request the example sends and the program text that sends it.

import { fill } from '../i18n'
import type { ModelFamily } from './apiConsole'

export type CallFormat = 'responses' | 'claude' | 'gemini' | 'deepseek'
export type Language = 'curl' | 'node' | 'python' | 'java' | 'php'
export type ScenarioKey = 'text' | 'multi' | 'image' | 'document' | 'stream' | 'codex' | 'claude-code'
export type ToolSystem = 'macos' | 'linux' | 'windows'

export const kFormats: readonly { key: CallFormat; label: string }[] = [
  { key: 'responses', label: 'OpenAI Responses' },
  { key: 'claude', label: 'Claude Messages' },
  { key: 'gemini', label: 'Gemini' },
  { key: 'deepseek', label: 'DeepSeek Chat' },
]

export const kLanguages: readonly { key: Language; label: string }[] = [
  { key: 'curl', label: 'cURL' },
  { key: 'node', label: 'Node.js' },
  { key: 'python', label: 'Python' },
  { key: 'java', label: 'Java' },
  { key: 'php', label: 'PHP' },
]

export const kSystems: readonly { key: ToolSystem; label: string }[] = [
  { key: 'macos', label: 'macOS' },
  { key: 'linux', label: 'Linux' },
  { key: 'windows', label: 'Windows' },
]

export const kImageTypes: readonly { label: string; value: string }[] = [
  { label: 'JPEG', value: 'image/jpeg' },
  { label: 'PNG', value: 'image/png' },
  { label: 'WebP', value: 'image/webp' },
  { label: 'GIF', value: 'image/gif' },
]

export interface Turn {
  role: 'user' | 'assistant'
  text: string
}

export interface Scenario {
  key: ScenarioKey
  title: string
  prompt?: string
  history?: readonly Turn[]
  file?: 'image' | 'document'
  stream?: boolean
  description?: string
}

export const kScenarios: readonly Scenario[] = [
  { key: 'text', title: '文本对话', prompt: '请用三个要点解释大语言模型，并给出一个实际应用场景。' },
  {
    key: 'multi',
    title: '多轮对话',
    prompt: '把第一天的安排细化到上午、下午和晚上，并说明交通方式。',
    history: [
      { role: 'user', text: '我打算周末去杭州两天，想看自然风景，也想体验当地美食。' },
      { role: 'assistant', text: '第一天可以游览西湖和周边街区，第二天去龙井村或九溪，餐饮以当地杭帮菜为主。' },
    ],
  },
  { key: 'image', title: '图片输入', prompt: '请描述图片中的主要内容，提取可见文字，并指出值得注意的细节。', file: 'image' },
  {
    key: 'document',
    title: '文档输入',
    prompt: '请阅读这份文档，按摘要、关键数据、潜在风险三个部分整理，并注明相关页码。',
    file: 'document',
  },
  { key: 'stream', title: '流式输出', prompt: '请分步骤设计一个个人知识库，说明资料导入、检索和回答的完整流程。', stream: true },
  { key: 'codex', title: 'Codex 配置', description: '使用当前模型和 API 地址配置 Codex，通过 Responses 格式连接网关。' },
  {
    key: 'claude-code',
    title: 'Claude Code 配置',
    description: '使用当前模型和 API 地址配置 Claude Code，通过 Messages 格式连接网关。',
  },
]

export function scenario(key: ScenarioKey): Scenario {
  return kScenarios.find((item) => item.key === key) ?? kScenarios[0]!
}

export const kKeyPlaceholder = 'YOUR_API_KEY'
export const kDocumentType = 'application/pdf'
export const kNoPdfInDeepSeek = 'PDF 文档请使用 OpenAI Responses、Claude Messages 或 Gemini 格式。'
export const kNoteCurl = '将 YOUR_API_KEY 替换为你的 API Key 后运行。'
export const kNoteEnvironment = '设置 API_KEY 环境变量并确认 API 地址后运行。'
export const kNoteFiles = '示例读取本地文件，请选择支持对应输入能力的模型。PDF 示例需使用支持文档输入的原生格式。'
export const kNoteTool = '将配置合并到 {path}，替换 YOUR_API_KEY 后重新打开 {client}。'

/** The call format a model family presets. */
export function formatForFamily(family: ModelFamily | undefined): CallFormat {
  if (family === 'claude' || family === 'gemini' || family === 'deepseek') return family
  return 'responses'
}

/** The system a platform string presets: "win" Windows, "linux" Linux, else macOS. */
export function systemForPlatform(platform: string): ToolSystem {
  const lower = platform.toLowerCase()
  if (lower.includes('win')) return 'windows'
  if (lower.includes('linux')) return 'linux'
  return 'macos'
}

export function defaultFilePath(file: 'image' | 'document'): string {
  return file === 'image' ? 'image.jpg' : 'document.pdf'
}

// ---- the request ------------------------------------------------------------------------------

/** Where the example puts the file's base64 text: a value of its own, or after a prefix. */
export class FileData {
  constructor(readonly prefix: string = '') {}
}

export type BodyValue = string | number | boolean | null | FileData | BodyValue[] | { [key: string]: BodyValue }

export interface ExampleRequest {
  /** Appended to the gateway base. */
  path: string
  headers: [string, string][]
  body: { [key: string]: BodyValue }
  stream: boolean
}

export interface ExampleInput {
  format: CallFormat
  scenario: ScenarioKey
  model: string
  /** The media type of an image file. */
  imageType?: string
  /** The local file path of a file scenario. */
  filePath?: string
  key?: string
}

function fileName(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] || path
}

/** The request of a call format and scenario; undefined for the tool configurations and for a PDF in DeepSeek Chat. */
export function buildRequest(input: ExampleInput): ExampleRequest | undefined {
  const chosen = scenario(input.scenario)
  if (chosen.prompt === undefined) return undefined
  const key = input.key ?? kKeyPlaceholder
  const prompt = chosen.prompt
  const history = chosen.history ?? []
  const stream = chosen.stream === true
  const media = chosen.file === 'document' ? kDocumentType : (input.imageType ?? 'image/jpeg')
  const dataUrl = new FileData(`data:${media};base64,`)
  const bare = new FileData()
  const json: [string, string] = ['Content-Type', 'application/json']
  switch (input.format) {
    case 'responses': {
      let value: BodyValue = prompt
      if (chosen.file || history.length > 0) {
        const parts: BodyValue[] = [{ type: 'input_text', text: prompt }]
        if (chosen.file === 'image') parts.push({ type: 'input_image', image_url: dataUrl })
        if (chosen.file === 'document') {
          parts.push({ type: 'input_file', filename: fileName(input.filePath ?? defaultFilePath('document')), file_data: dataUrl })
        }
        value = [...history.map((turn) => ({ role: turn.role, content: turn.text })), { role: 'user', content: parts }]
      }
      const body: { [key: string]: BodyValue } = { model: input.model, input: value }
      if (stream) body.stream = true
      return { path: '/v1/responses', headers: [json, ['Authorization', `Bearer ${key}`]], body, stream }
    }
    case 'claude': {
      let content: BodyValue = prompt
      if (chosen.file) {
        content = [
          { type: 'text', text: prompt },
          { type: chosen.file, source: { type: 'base64', media_type: media, data: bare } },
        ]
      }
      const body: { [key: string]: BodyValue } = {
        model: input.model,
        max_tokens: 1024,
        messages: [...history.map((turn) => ({ role: turn.role, content: turn.text })), { role: 'user', content }],
      }
      if (stream) body.stream = true
      return {
        path: '/v1/messages',
        headers: [json, ['x-api-key', key], ['anthropic-version', '2023-06-01']],
        body,
        stream,
      }
    }
    case 'gemini': {
      const parts: BodyValue[] = [{ text: prompt }]
      if (chosen.file) parts.push({ inlineData: { mimeType: media, data: bare } })
      const contents: BodyValue[] = [
        ...history.map((turn) => ({ role: turn.role === 'assistant' ? 'model' : 'user', parts: [{ text: turn.text }] })),
        { role: 'user', parts },
      ]
      const action = stream ? 'streamGenerateContent?alt=sse' : 'generateContent'
      return {
        path: `/v1beta/models/${encodeURIComponent(input.model)}:${action}`,
        headers: [json, ['x-goog-api-key', key]],
        body: { contents },
        stream,
      }
    }
    case 'deepseek': {
      if (chosen.file === 'document') return undefined
      let content: BodyValue = prompt
      if (chosen.file === 'image') content = [{ type: 'text', text: prompt }, { type: 'image_url', image_url: { url: dataUrl } }]
      const body: { [key: string]: BodyValue } = {
        model: input.model,
        messages: [...history.map((turn) => ({ role: turn.role, content: turn.text })), { role: 'user', content }],
      }
      if (stream) body.stream = true
      return { path: '/v1/chat/completions', headers: [json, ['Authorization', `Bearer ${key}`]], body, stream }
    }
  }
}

/** The body as JSON with the file's base64 text `data` in place (what the example sends). */
export function bodyWith(value: BodyValue, data: string): unknown {
  if (value instanceof FileData) return value.prefix + data
  if (Array.isArray(value)) return value.map((item) => bodyWith(item, data))
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, bodyWith(item, data)]))
  }
  return value
}

// ---- program texts ----------------------------------------------------------------------------

type Literal = (value: string) => string

interface Syntax {
  string: Literal
  /** The expression of a FileData value. */
  file: (prefix: string) => string
  object: (entries: [string, string][], indent: string) => string
  array: (items: string[], indent: string) => string
  keyword: (value: boolean | null) => string
}

function render(value: BodyValue, syntax: Syntax, indent = ''): string {
  if (value instanceof FileData) return syntax.file(value.prefix)
  if (value === null || typeof value === 'boolean') return syntax.keyword(value)
  if (typeof value === 'number') return String(value)
  if (typeof value === 'string') return syntax.string(value)
  const inner = `${indent}  `
  if (Array.isArray(value)) return syntax.array(value.map((item) => render(item, syntax, inner)), indent)
  return syntax.object(
    Object.entries(value).map(([key, item]) => [key, render(item, syntax, inner)]),
    indent,
  )
}

const jsonString: Literal = (value) => JSON.stringify(value)

const javascript: Syntax = {
  string: jsonString,
  file: (prefix) => (prefix === '' ? 'fileBase64' : `${jsonString(prefix)} + fileBase64`),
  object: (entries, indent) =>
    `{\n${entries.map(([key, item]) => `${indent}  ${/^[A-Za-z_$][\w$]*$/.test(key) ? key : jsonString(key)}: ${item}`).join(',\n')},\n${indent}}`,
  array: (items, indent) => `[\n${items.map((item) => `${indent}  ${item}`).join(',\n')},\n${indent}]`,
  keyword: (value) => String(value),
}

const python: Syntax = {
  string: jsonString,
  file: (prefix) => (prefix === '' ? 'file_base64' : `${jsonString(prefix)} + file_base64`),
  object: (entries, indent) => `{\n${entries.map(([key, item]) => `${indent}    ${jsonString(key)}: ${item}`).join(',\n')},\n${indent}}`,
  array: (items, indent) => `[\n${items.map((item) => `${indent}    ${item}`).join(',\n')},\n${indent}]`,
  keyword: (value) => (value === null ? 'None' : value ? 'True' : 'False'),
}

const phpString: Literal = (value) => `'${value.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`
const php: Syntax = {
  string: phpString,
  file: (prefix) => (prefix === '' ? '$fileBase64' : `${phpString(prefix)} . $fileBase64`),
  object: (entries, indent) => `[\n${entries.map(([key, item]) => `${indent}    ${phpString(key)} => ${item}`).join(',\n')},\n${indent}]`,
  array: (items, indent) => `[\n${items.map((item) => `${indent}    ${item}`).join(',\n')},\n${indent}]`,
  keyword: (value) => (value === null ? 'null' : String(value)),
}

const kFileMark = '__FILE_BASE64__'

/** The body as indented JSON text with kFileMark where the file's base64 text goes. */
function jsonTemplate(body: BodyValue): string {
  return JSON.stringify(bodyWith(body, kFileMark), null, 2)
}

function indentLines(text: string, indent: string): string {
  return text
    .split('\n')
    .map((line) => indent + line)
    .join('\n')
}

function shellQuote(value: string): string {
  return `'${value.replace(/'/g, `'\\''`)}'`
}

// Text inside an unquoted here-document: "\", "$" and "`" are escaped, the file variable expanded.
function hereDocument(body: BodyValue): string {
  return jsonTemplate(body)
    .replace(/[\\$`]/g, (c) => `\\${c}`)
    .replaceAll(kFileMark, '${FILE_BASE64}')
}

export interface ExampleCode {
  code: string
  notes: string[]
}

export interface CodeInput extends ExampleInput {
  language: Language
  /** The gateway base (see gatewayBase). */
  base: string
}

function curlCode(request: ExampleRequest, input: CodeInput, hasFile: boolean): string {
  const lines = [`API_BASE_URL="\${API_BASE_URL:-${input.base.replace(/\/+$/, '').replace(/["\\$`]/g, (c) => `\\${c}`)}}"`]
  if (hasFile) lines.push(`FILE_BASE64="$(base64 < ${shellQuote(input.filePath ?? '')} | tr -d '\\n')"`)
  lines.push('')
  const flags = request.stream ? 'curl -sS -N --fail-with-body' : 'curl -sS --fail-with-body'
  lines.push(`${flags} "\${API_BASE_URL}${request.path}" \\`)
  for (const [name, value] of request.headers) lines.push(`  -H ${shellQuote(`${name}: ${value}`)} \\`)
  lines.push('  --data-binary @- <<EOF')
  lines.push(hereDocument(request.body))
  lines.push('EOF')
  return lines.join('\n')
}

function headerLines(request: ExampleRequest, keyExpression: (value: string) => string, format: (name: string, value: string) => string): string[] {
  return request.headers.map(([name, value]) => format(name, value.includes(kKeyPlaceholder) ? keyExpression(value) : jsonString(value)))
}

function nodeCode(request: ExampleRequest, input: CodeInput, hasFile: boolean): string {
  const keyValue = (value: string) => {
    const [before, after] = value.split(kKeyPlaceholder) as [string, string]
    return before === '' && after === '' ? 'apiKey' : `\`${before}\${apiKey}${after}\``
  }
  const lines = [
    hasFile ? "import { readFileSync } from 'node:fs'\n" : '',
    `const baseUrl = (process.env.API_BASE_URL ?? ${jsonString(input.base)}).replace(/\\/+$/, '')`,
    `const apiKey = process.env.API_KEY ?? ${jsonString(kKeyPlaceholder)}`,
  ]
  if (hasFile) lines.push(`const fileBase64 = readFileSync(${jsonString(input.filePath ?? '')}).toString('base64')`)
  lines.push(
    '',
    `const response = await fetch(\`\${baseUrl}${request.path}\`, {`,
    "  method: 'POST',",
    '  headers: {',
    ...headerLines(request, keyValue, (name, value) => `    ${jsonString(name)}: ${value},`),
    '  },',
    `  body: JSON.stringify(${render(request.body, javascript, '  ')}),`,
    '})',
    'if (!response.ok) {',
    '  throw new Error(`HTTP ${response.status}: ${await response.text()}`)',
    '}',
  )
  if (request.stream) {
    lines.push(
      'const decoder = new TextDecoder()',
      'for await (const chunk of response.body) {',
      '  process.stdout.write(decoder.decode(chunk, { stream: true }))',
      '}',
    )
  } else {
    lines.push('console.log(JSON.stringify(await response.json(), null, 2))')
  }
  return lines.filter((line, index) => index !== 0 || line !== '').join('\n')
}

function pythonCode(request: ExampleRequest, input: CodeInput, hasFile: boolean): string {
  const keyValue = (value: string) => {
    const [before, after] = value.split(kKeyPlaceholder) as [string, string]
    return before === '' && after === '' ? 'api_key' : `f${jsonString(`${before}{api_key}${after}`)}`
  }
  const lines = ['import os', ...(hasFile ? ['import base64'] : []), 'import requests', '']
  lines.push(
    `base_url = os.environ.get("API_BASE_URL", ${jsonString(input.base)}).rstrip("/")`,
    `api_key = os.environ.get("API_KEY", ${jsonString(kKeyPlaceholder)})`,
  )
  if (hasFile) {
    lines.push(`with open(${jsonString(input.filePath ?? '')}, "rb") as file:`, '    file_base64 = base64.b64encode(file.read()).decode("ascii")')
  }
  lines.push(
    '',
    `payload = ${render(request.body, python)}`,
    '',
    'response = requests.post(',
    `    f"{base_url}${request.path}",`,
    '    headers={',
    ...headerLines(request, keyValue, (name, value) => `        ${jsonString(name)}: ${value},`),
    '    },',
    '    json=payload,',
    '    timeout=120,',
    ...(request.stream ? ['    stream=True,'] : []),
    ')',
    'if response.status_code >= 400:',
    '    raise SystemExit(f"HTTP {response.status_code}: {response.text}")',
  )
  if (request.stream) {
    lines.push('for line in response.iter_lines(decode_unicode=True):', '    if line:', '        print(line, flush=True)')
  } else {
    lines.push('print(response.text)')
  }
  return lines.join('\n')
}

function javaCode(request: ExampleRequest, input: CodeInput, hasFile: boolean): string {
  const keyValue = (value: string) => {
    const [before, after] = value.split(kKeyPlaceholder) as [string, string]
    return [before === '' ? '' : `${jsonString(before)} + `, 'apiKey', after === '' ? '' : ` + ${jsonString(after)}`].join('')
  }
  const template = jsonTemplate(request.body).replace(/\\/g, '\\\\')
  const lines = [
    'import java.net.URI;',
    'import java.net.http.HttpClient;',
    'import java.net.http.HttpRequest;',
    'import java.net.http.HttpResponse;',
    ...(hasFile ? ['import java.nio.file.Files;', 'import java.nio.file.Path;', 'import java.util.Base64;'] : []),
    'import java.time.Duration;',
    '',
    'public class Example {',
    '    public static void main(String[] args) throws Exception {',
    `        String baseUrl = System.getenv().getOrDefault("API_BASE_URL", ${jsonString(input.base)}).replaceAll("/+$", "");`,
    `        String apiKey = System.getenv().getOrDefault("API_KEY", ${jsonString(kKeyPlaceholder)});`,
  ]
  if (hasFile) {
    lines.push(`        String fileBase64 = Base64.getEncoder().encodeToString(Files.readAllBytes(Path.of(${jsonString(input.filePath ?? '')})));`)
  }
  lines.push('        String body = """', indentLines(template, '            '), `            """${hasFile ? `.replace("${kFileMark}", fileBase64)` : ''};`)
  lines.push(
    '',
    '        HttpClient client = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(120)).build();',
    '        HttpRequest request = HttpRequest.newBuilder()',
    `            .uri(URI.create(baseUrl + ${jsonString(request.path)}))`,
    '            .timeout(Duration.ofSeconds(120))',
    ...headerLines(request, keyValue, (name, value) => `            .header(${jsonString(name)}, ${value})`),
    '            .POST(HttpRequest.BodyPublishers.ofString(body))',
    '            .build();',
  )
  if (request.stream) {
    lines.push(
      '        HttpResponse<java.util.stream.Stream<String>> response = client.send(request, HttpResponse.BodyHandlers.ofLines());',
      '        if (response.statusCode() >= 400) {',
      '            throw new RuntimeException("HTTP " + response.statusCode() + ": " + String.join("\\n", response.body().toList()));',
      '        }',
      '        response.body().forEach(System.out::println);',
    )
  } else {
    lines.push(
      '        HttpResponse<String> response = client.send(request, HttpResponse.BodyHandlers.ofString());',
      '        if (response.statusCode() >= 400) {',
      '            throw new RuntimeException("HTTP " + response.statusCode() + ": " + response.body());',
      '        }',
      '        System.out.println(response.body());',
    )
  }
  lines.push('    }', '}')
  // Unicode escapes keep the source ASCII: javac reads a source file in the platform's encoding
  // before Java 18, so the prompt texts would be garbled on a machine whose default is not UTF-8.
  return lines.join('\n').replace(/[^\x00-\x7f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)
}

function phpCode(request: ExampleRequest, input: CodeInput, hasFile: boolean): string {
  const keyValue = (value: string) => {
    const [before, after] = value.split(kKeyPlaceholder) as [string, string]
    return [before === '' ? '' : `${phpString(before)} . `, '$apiKey', after === '' ? '' : ` . ${phpString(after)}`].join('')
  }
  const lines = [
    '<?php',
    `$baseUrl = rtrim(getenv('API_BASE_URL') ?: ${phpString(input.base)}, '/');`,
    `$apiKey = getenv('API_KEY') ?: ${phpString(kKeyPlaceholder)};`,
  ]
  if (hasFile) lines.push(`$fileBase64 = base64_encode(file_get_contents(${phpString(input.filePath ?? '')}));`)
  lines.push(
    '',
    `$payload = ${render(request.body, php)};`,
    '',
    `$ch = curl_init($baseUrl . ${phpString(request.path)});`,
    'curl_setopt_array($ch, [',
    '    CURLOPT_POST => true,',
    '    CURLOPT_HTTPHEADER => [',
    ...request.headers.map(([name, value]) =>
      value.includes(kKeyPlaceholder) ? `        ${phpString(`${name}: `)} . ${keyValue(value)},` : `        ${phpString(`${name}: ${value}`)},`,
    ),
    '    ],',
    '    CURLOPT_POSTFIELDS => json_encode($payload, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES),',
    '    CURLOPT_TIMEOUT => 120,',
  )
  if (request.stream) {
    lines.push(
      '    CURLOPT_WRITEFUNCTION => function ($ch, $chunk) {',
      '        echo $chunk;',
      '        flush();',
      '        return strlen($chunk);',
      '    },',
      ']);',
      'curl_exec($ch);',
    )
  } else {
    lines.push('    CURLOPT_RETURNTRANSFER => true,', ']);', '$answer = curl_exec($ch);')
  }
  lines.push(
    '$status = curl_getinfo($ch, CURLINFO_RESPONSE_CODE);',
    "if (curl_errno($ch) || $status >= 400) {",
    `    fwrite(STDERR, 'Request failed: HTTP ' . $status . ' ' . curl_error($ch) . PHP_EOL${request.stream ? '' : ' . $answer'});`,
    '    exit(1);',
    '}',
    ...(request.stream ? [] : ['echo $answer . PHP_EOL;']),
  )
  return lines.join('\n')
}

/** The example of a call format, scenario and language, with its notes; undefined for a PDF in DeepSeek Chat. */
export function exampleCode(input: CodeInput): ExampleCode | undefined {
  const request = buildRequest(input)
  if (!request) return undefined
  const hasFile = scenario(input.scenario).file !== undefined
  const filled: CodeInput = { ...input, filePath: input.filePath ?? defaultFilePath(scenario(input.scenario).file ?? 'image') }
  const makers: Record<Language, (r: ExampleRequest, i: CodeInput, f: boolean) => string> = {
    curl: curlCode,
    node: nodeCode,
    python: pythonCode,
    java: javaCode,
    php: phpCode,
  }
  const notes = [input.language === 'curl' ? kNoteCurl : kNoteEnvironment]
  if (hasFile) notes.push(kNoteFiles)
  return { code: makers[input.language](request, filled, hasFile), notes }
}

// ---- tool configurations ----------------------------------------------------------------------

export interface ToolConfiguration {
  path: string
  client: string
  text: string
}

export function codexConfiguration(model: string, base: string, system: ToolSystem): ToolConfiguration {
  const text = [
    `model = ${jsonString(model)}`,
    'model_provider = "quorvane"',
    '',
    '[model_providers.quorvane]',
    'name = "Quorvane"',
    `base_url = ${jsonString(`${base}/v1`)}`,
    `experimental_bearer_token = ${jsonString(kKeyPlaceholder)}`,
    'wire_api = "responses"',
    'requires_openai_auth = false',
    'supports_websockets = false',
    '',
  ].join('\n')
  return { path: system === 'windows' ? '%USERPROFILE%\\.codex\\config.toml' : '~/.codex/config.toml', client: 'Codex', text }
}

export function claudeCodeConfiguration(model: string, base: string, system: ToolSystem): ToolConfiguration {
  const settings = {
    env: {
      ANTHROPIC_BASE_URL: base,
      ANTHROPIC_AUTH_TOKEN: kKeyPlaceholder,
      ANTHROPIC_MODEL: model,
      ANTHROPIC_DEFAULT_OPUS_MODEL: model,
      ANTHROPIC_DEFAULT_SONNET_MODEL: model,
      ANTHROPIC_DEFAULT_HAIKU_MODEL: model,
    },
  }
  return {
    path: system === 'windows' ? '%USERPROFILE%\\.claude\\settings.json' : '~/.claude/settings.json',
    client: 'Claude Code',
    text: `${JSON.stringify(settings, null, 4)}\n`,
  }
}

/** The tool configuration of a scenario, or undefined for the call scenarios. */
export function toolConfiguration(key: ScenarioKey, model: string, base: string, system: ToolSystem): ToolConfiguration | undefined {
  if (key === 'codex') return codexConfiguration(model, base, system)
  if (key === 'claude-code') return claudeCodeConfiguration(model, base, system)
  return undefined
}

/** The note of a tool configuration (not yet translated: the placeholders are filled after translation). */
export function toolNote(configuration: ToolConfiguration, translate: (text: string, values?: Record<string, unknown>) => string = fill): string {
  return translate(kNoteTool, { path: configuration.path, client: configuration.client })
}

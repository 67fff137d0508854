// What the model is told about the built-in tools: their declarations, the bash_exec
// declaration fitted to the host's shell, and the schema sanitiser for browser tools.

export type JsonSchema = Record<string, unknown>

export interface ToolDeclaration {
  name: string
  description: string
  inputSchema: JsonSchema
}

export const kBuiltinToolNames = [
  'bash_exec',
  'read_file',
  'write_file',
  'edit_file',
  'list_files',
  'view_image',
  'curr_time',
  'sleep',
  'request_user_input',
] as const

export type BuiltinToolName = (typeof kBuiltinToolNames)[number]

const kWorkspacePath = 'A path within the workspace. Relative paths are recommended.'
const kChangePath =
  'File path. Relative paths resolve from the workspace. A target outside the workspace requires explicit user approval on supported desktop clients.'
const kImagePaths =
  'Image paths, viewed in order. Supports any absolute host path, paths relative to the current working directory, and /app virtual paths; images are not restricted to the working directory.'
const kTimeoutDescription = 'Execution timeout in seconds. Defaults to 90; allowed range: 1 to 3600.'
export const kBashDescription = 'Run local commands; use rg to search and read_file, write_file, and edit_file for file operations.'

function objectSchema(properties: Record<string, JsonSchema>, required: string[] = []): JsonSchema {
  const schema: JsonSchema = { type: 'object', properties }
  if (required.length > 0) schema.required = required
  schema.additionalProperties = false
  return schema
}

function bashSchema(descriptions: { code?: string; exportFiles?: string; files?: string; url?: string } = {}): JsonSchema {
  const described = (schema: JsonSchema, description: string | undefined): JsonSchema =>
    description === undefined ? schema : { ...schema, description }
  return objectSchema(
    {
      code: described({ type: 'array', items: { type: 'string' } }, descriptions.code),
      timeout_seconds: { type: 'integer', minimum: 1, maximum: 3600, default: 90, description: kTimeoutDescription },
      export_files: described({ type: 'array', items: { type: 'string' } }, descriptions.exportFiles),
      files: described(
        {
          type: 'array',
          items: objectSchema(
            {
              url: described({ type: 'string' }, descriptions.url),
              path: { type: 'string', description: kWorkspacePath },
            },
            ['url', 'path'],
          ),
        },
        descriptions.files,
      ),
    },
    ['code'],
  )
}

/** The nine built-in tools as the model first sees them, in their fixed order. */
export function builtinDeclarations(): ToolDeclaration[] {
  return [
    { name: 'bash_exec', description: kBashDescription, inputSchema: bashSchema() },
    {
      name: 'read_file',
      description: 'Read text with line numbers and pagination. Defaults to 200 lines, up to 500.',
      inputSchema: objectSchema(
        {
          path: { type: 'string', description: kWorkspacePath },
          offset_line: { type: 'integer', minimum: 1, default: 1 },
          limit_lines: { type: 'integer', minimum: 1, maximum: 500, default: 200 },
        },
        ['path'],
      ),
    },
    {
      name: 'write_file',
      description: 'Create or overwrite a text file, or append when append is true. Create parent directories automatically.',
      inputSchema: objectSchema(
        {
          path: { type: 'string', description: kChangePath },
          content: { type: 'string' },
          append: { type: 'boolean', default: false },
        },
        ['path', 'content'],
      ),
    },
    {
      name: 'edit_file',
      description: 'Replace matching text. Replace all matches when replace_all is true; otherwise require a unique match.',
      inputSchema: objectSchema(
        {
          path: { type: 'string', description: kChangePath },
          old_str: { type: 'string', minLength: 1 },
          new_str: { type: 'string' },
          replace_all: { type: 'boolean', default: false },
        },
        ['path', 'old_str', 'new_str'],
      ),
    },
    {
      name: 'list_files',
      description: 'List workspace files and directories.',
      inputSchema: objectSchema({ path: { type: 'string', description: kWorkspacePath } }),
    },
    {
      name: 'view_image',
      description:
        'View local images using 1 to 8 paths. Supports any absolute host path (including /tmp and paths outside the working directory), paths relative to the current working directory, and /app virtual paths. Supports PNG, JPEG, WebP and GIF up to 10MB each, returned in order as image blocks for inspecting screenshots, charts and generated images.',
      inputSchema: objectSchema(
        { paths: { type: 'array', items: { type: 'string' }, minItems: 1, maxItems: 8, description: kImagePaths } },
        ['paths'],
      ),
    },
    {
      name: 'curr_time',
      description:
        'Read the current time from the local execution host, including its local date, IANA timezone, UTC timestamp and UTC offset. Use this when the task depends on the current time.',
      inputSchema: objectSchema({}),
    },
    {
      name: 'sleep',
      description:
        "Wait for 1 to 60000 milliseconds without running a shell command. Stops immediately when the current request is cancelled. Prefer a tool's native wait operation when waiting for a specific page or process state.",
      inputSchema: objectSchema({ duration_ms: { type: 'integer', minimum: 1, maximum: 60000 } }, ['duration_ms']),
    },
    {
      name: 'request_user_input',
      description:
        "Ask the user 1 to 3 concise questions in their language when a missing preference or requirement materially affects the task. Offer 2 to 3 options when useful; free-text answers are always available. Wait for the user's explicit answers and continue the task using the returned answers. Never use this to bypass tool permissions. A cancelled result is not an answer or approval.",
      inputSchema: objectSchema(
        {
          questions: {
            type: 'array',
            minItems: 1,
            maxItems: 3,
            items: objectSchema(
              {
                id: { type: 'string', minLength: 1 },
                question: { type: 'string', minLength: 1 },
                options: {
                  type: 'array',
                  minItems: 2,
                  maxItems: 3,
                  items: objectSchema({ label: { type: 'string', minLength: 1 }, description: { type: 'string' } }, ['label']),
                },
              },
              ['id', 'question'],
            ),
          },
        },
        ['questions'],
      ),
    },
  ]
}

export interface ShellEnvironment {
  platform?: unknown
  shell?: unknown
  shellArgs?: unknown
}

const kGitLine =
  'Run Git commands non-interactively. Commands such as git diff, git log, git show and git branch may start a pager such as less and block waiting for input; always disable paging with git --no-pager <command> or GIT_PAGER=cat (and PAGER=cat when needed). Never invoke an interactive pager or wait for terminal input.'
const kWindowsBackground =
  "powershell.exe -NoProfile -NonInteractive -Command \"[IO.File]::WriteAllText('server.stdin', ''); $p = Start-Process -FilePath 'node.exe' -ArgumentList 'server.js' -WindowStyle Hidden -RedirectStandardInput 'server.stdin' -RedirectStandardOutput 'server.stdout.log' -RedirectStandardError 'server.stderr.log' -PassThru; $p.Id\""
const kPosixBackground = 'nohup node server.js > server.log 2>&1 < /dev/null & echo $!'

/** The shell and its arguments as one text, e.g. "/bin/bash -c". */
export function shellLine(environment: ShellEnvironment): string {
  const args = Array.isArray(environment.shellArgs) ? environment.shellArgs.map(String) : []
  return [String(environment.shell ?? ''), ...args].join(' ')
}

/** The final bash_exec declaration for the host's platform and shell. */
export function bashDeclaration(environment: ShellEnvironment): ToolDeclaration {
  const platform = String(environment.platform ?? '')
  const shell = shellLine(environment)
  const example = platform === 'windows' ? kWindowsBackground : kPosixBackground
  const description = [
    kBashDescription,
    kGitLine,
    'Prefer relative paths; /workspace and /app are virtual paths for file tools only. rg is on PATH; exit code 1 means no matches.',
    'Output is limited to 12000 characters. When truncated=true, read logs in pages with read_file. Determine execution status from exitCode and timedOut.',
    'No local start_bg function. Redirect stdin/stdout/stderr for background processes. Adapt this example, record the PID, and check logs and the endpoint: ' +
      example,
  ].join('\n')
  const lead = `Array of command lines for ${shell}, joined with newlines`
  const code =
    platform === 'windows'
      ? `${lead}. Invoke powershell.exe explicitly for PowerShell syntax.`
      : platform === 'macos'
        ? `${lead}. Use macOS/BSD options for sed, date, and similar utilities.`
        : `${lead} for execution.`
  return {
    name: 'bash_exec',
    description,
    inputSchema: bashSchema({
      code,
      exportFiles: 'File paths to export after execution; prefer relative paths.',
      files: 'Files to download into the workspace before execution.',
      url: 'HTTP/HTTPS URL of the file to download.',
    }),
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

const kSchemaMaps = ['properties', 'patternProperties', '$defs', 'definitions', 'dependentSchemas']
const kSchemaValues = ['items', 'additionalProperties', 'contains', 'propertyNames', 'not', 'if', 'then', 'else', 'unevaluatedProperties']
const kSchemaLists = ['allOf', 'anyOf', 'oneOf', 'prefixItems']

/**
 * A copy of `schema` that model providers accept: no $schema, and integer bounds made
 * inclusive. Nested schemas are copied the same way; the input is left unchanged.
 */
export function sanitizeSchema(schema: JsonSchema): JsonSchema {
  const out: JsonSchema = { ...schema }
  delete out.$schema
  if (out.type === 'integer') {
    if (typeof out.exclusiveMinimum === 'number') {
      const current = typeof out.minimum === 'number' ? out.minimum : -Infinity
      out.minimum = Math.max(current, Math.floor(out.exclusiveMinimum) + 1)
      delete out.exclusiveMinimum
    }
    if (typeof out.exclusiveMaximum === 'number') {
      const current = typeof out.maximum === 'number' ? out.maximum : Infinity
      out.maximum = Math.min(current, Math.ceil(out.exclusiveMaximum) - 1)
      delete out.exclusiveMaximum
    }
  }
  for (const key of kSchemaMaps) {
    const map = out[key]
    if (!isObject(map)) continue
    out[key] = Object.fromEntries(Object.entries(map).map(([name, value]) => [name, isObject(value) ? sanitizeSchema(value) : value]))
  }
  for (const key of kSchemaValues) {
    const value = out[key]
    if (isObject(value)) out[key] = sanitizeSchema(value)
  }
  for (const key of kSchemaLists) {
    const list = out[key]
    if (Array.isArray(list)) out[key] = list.map((value) => (isObject(value) ? sanitizeSchema(value) : value))
  }
  return out
}

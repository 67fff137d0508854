// The agent's local tools: the nine built-in tools over one `ProjectRuntime`, the browser
// tools passed through to the host, the bash_exec declaration and the agent's system message.
import { getBridgeClient } from '../bridge/client'
import { isMobileDevice } from '../bridge/device'
import { translate } from '../i18n'
import { uploadQueue } from '../service/uploads'
import { bashDeclaration, sanitizeSchema, type JsonSchema, type ToolDeclaration } from './agentDeclarations'
import { environmentSummary, guidanceParagraphs, localEnvBlock } from './agentGuidance'
import {
  kAgentWorkspaceTitle,
  kBadDuration,
  kBadImagePaths,
  kBadTimeout,
  kBadToolList,
  kContentTooLarge,
  kImageCaption,
  kInvalidArguments,
  kMobileRefused,
  kNoEnvironment,
  kOutputOmitted,
  kToolNotEnabled,
} from './agentTexts'
import { ProjectRuntime, kWorkdir, type RuntimeOptions, type RuntimeProcess } from './projectRuntime'
import { askQuestions, checkQuestions } from './questions'
import { Method, type BridgeCaller } from '../bridge/methods'

export const kBrowserCallTimeoutMs = 180_000
export const kBrowserStopTimeoutMs = 30_000
export const kDefaultTimeoutSeconds = 90
export const kMaxTimeoutSeconds = 3600
export const kMaxSleepMs = 60_000
export const kMaxContentLength = 1_000_000
export const kMaxImagePaths = 8
export const kOutputLimit = 12_000
export const kKeptOutput = 6_000
/** The marker between the head and the tail of truncated output, in the interface language. */
export function omittedMarker(): string {
  return `\n\n${translate(kOutputOmitted)}\n\n`
}

export interface ToolContent {
  type: string
  text?: string
  data?: string
  mimeType?: string
  [key: string]: unknown
}

export interface ToolResult {
  content: ToolContent[]
  isError?: true
  [key: string]: unknown
}

export interface BashResult {
  exitCode: number
  output: string
  timedOut: boolean
  timeoutSeconds: number
  truncated: boolean
  outputLength: number
  exports: Array<{ path: string; url: string }>
}

export interface RunResult {
  exitCode: number
  output: string
  timedOut: boolean
  truncated: boolean
  outputLength: number
}

/** What the tools need of their `ProjectRuntime`. */
export type ToolRuntime = Pick<
  ProjectRuntime,
  | 'environment'
  | 'supportsExternalFileChanges'
  | 'currentTime'
  | 'readTextFile'
  | 'readImages'
  | 'externalFileChangeTarget'
  | 'editFile'
  | 'writeTextFile'
  | 'spawn'
  | 'teardown'
> & {
  fs: Pick<ProjectRuntime['fs'], 'readFile' | 'writeFile' | 'readdir'>
}

export interface ToolBridge extends BridgeCaller {
  readonly connected: boolean
}

export type ExportUploader = (file: Blob, name: string, options: { signal?: AbortSignal }) => Promise<{ url: string }>

export interface ToolHostOptions {
  bridge?: ToolBridge
  fetch?: typeof globalThis.fetch
  upload?: ExportUploader
  mobile?: boolean
  /** Passed on to `ProjectRuntime.boot`. */
  runtime?: RuntimeOptions
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function fail(text: string): Error {
  return new Error(translate(text))
}

function abortError(signal: AbortSignal | undefined): unknown {
  return signal?.reason ?? new DOMException('Aborted', 'AbortError')
}

function checkSignal(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw abortError(signal)
}

/** `promise`, or the abort of `signal` when that comes first. */
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return promise
  if (signal.aborted) return Promise.reject(abortError(signal))
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError(signal))
    signal.addEventListener('abort', onAbort, { once: true })
    promise.then(
      (value) => {
        signal.removeEventListener('abort', onAbort)
        resolve(value)
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort)
        reject(error)
      },
    )
  })
}

/** A tool's value as a result: texts as they are, anything else as compact JSON. */
export function textResult(value: unknown, isError = false): ToolResult {
  const result: ToolResult = { content: [{ type: 'text', text: typeof value === 'string' ? value : JSON.stringify(value) }] }
  if (isError) result.isError = true
  return result
}

const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff
const isLow = (code: number) => code >= 0xdc00 && code <= 0xdfff

/**
 * Keeps the head and tail of a command's output, whatever its length, and assembles what the
 * model receives. Lengths count UTF-16 code units.
 */
export class OutputKeeper {
  head = ''
  tail = ''
  total = 0

  push(chunk: string): void {
    this.total += chunk.length
    if (this.head.length < kKeptOutput) this.head += chunk.slice(0, kKeptOutput - this.head.length)
    this.tail = (this.tail + chunk).slice(-kKeptOutput)
  }

  result(): { output: string; truncated: boolean; outputLength: number } {
    const truncated = this.total > kOutputLimit
    if (truncated) {
      const marker = omittedMarker()
      const n = Math.floor((kOutputLimit - marker.length) / 2)
      let first = this.head.slice(0, n)
      let second = this.tail.slice(-n)
      if (first.length > 0 && isHigh(first.charCodeAt(first.length - 1))) first = first.slice(0, -1)
      if (second.length > 0 && isLow(second.charCodeAt(0))) second = second.slice(1)
      return { output: first + marker + second, truncated, outputLength: this.total }
    }
    const output = this.total <= this.head.length ? this.head : this.head + this.tail.slice(-(this.total - this.head.length))
    return { output, truncated, outputLength: this.total }
  }
}

/** "/app" and "/app/<rest>" are the workspace; every other path is unchanged. */
export function mapPath(p: string): string {
  if (p === '/app') return kWorkdir
  if (p.startsWith('/app/')) return `${kWorkdir}/${p.slice('/app/'.length)}`
  return p
}

function lastSegment(path: string): string {
  const segments = path.split('/')
  return segments[segments.length - 1] || 'output'
}

export class AgentToolHost {
  browserToolsSnapshot: Array<Record<string, unknown>> = []
  browserOpened = false

  private readonly bridgeOf: () => ToolBridge
  private readonly fetcher: typeof globalThis.fetch
  private readonly upload: ExportUploader

  constructor(
    readonly runtime: ToolRuntime,
    readonly session: string,
    options: ToolHostOptions = {},
  ) {
    this.bridgeOf = options.bridge ? () => options.bridge! : () => getBridgeClient()
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init))
    this.upload = options.upload ?? ((file, name, uploadOptions) => uploadQueue().upload(file, name, uploadOptions))
  }

  /** Boots the agent runtime of chat session `sessionId`, rooted in its working directory. */
  static async open(sessionId: string, options: ToolHostOptions = {}): Promise<AgentToolHost> {
    if (options.mobile ?? isMobileDevice()) throw fail(kMobileRefused)
    const project = `agent:${sessionId}`
    const runtime = await ProjectRuntime.boot(project, translate(kAgentWorkspaceTitle), sessionId, project, true, options.runtime)
    return new AgentToolHost(runtime, sessionId, options)
  }

  /** Stops browser control when it was started, then ends the runtime and its host session. */
  async close(): Promise<void> {
    if (this.browserOpened) {
      try {
        const bridge = this.bridgeOf()
        if (bridge.connected) {
          await bridge.call(Method.browser, { action: 'stop', data: { session: this.session } }, kBrowserStopTimeoutMs).catch(() => undefined)
        }
      } catch {
        // No bridge client: nothing was started through it.
      }
      this.browserOpened = false
    }
    await this.runtime.teardown()
  }

  path(p: string): string {
    return mapPath(p)
  }

  get environment(): Record<string, unknown> {
    const environment = this.runtime.environment
    if (!isObject(environment)) throw fail(kNoEnvironment)
    return environment
  }

  get workspace(): string {
    return String(this.environment.cwd)
  }

  /** The final bash_exec declaration for this host's shell. */
  get bashTool(): ToolDeclaration {
    return bashDeclaration(this.environment)
  }

  /**
   * The canonical target of a change outside the workspace, which the change must then carry
   * as its approved path; undefined inside the workspace or where the host keeps changes in.
   */
  async externalFileChangeTarget(path: unknown, signal?: AbortSignal): Promise<string | undefined> {
    if (typeof path !== 'string' || path.trim() === '') throw fail(kInvalidArguments)
    if (!this.runtime.supportsExternalFileChanges) return undefined
    const target = await this.runtime.externalFileChangeTarget(this.path(path), signal)
    return target ?? undefined
  }

  /** Starts browser control (once) and answers its tools with sanitised schemas. */
  async browserTools(signal?: AbortSignal): Promise<ToolDeclaration[]> {
    this.browserOpened = true
    const answer = await this.bridgeOf().call(
      Method.browser,
      { action: 'tools', data: { session: this.session, workspace: this.workspace } },
      kBrowserCallTimeoutMs,
      signal,
    )
    const tools = isObject(answer) ? answer.tools : undefined
    if (!Array.isArray(tools) || !tools.every((tool) => isObject(tool) && typeof tool.name === 'string' && isObject(tool.inputSchema))) {
      throw fail(kBadToolList)
    }
    this.browserToolsSnapshot = tools as Array<Record<string, unknown>>
    return this.browserToolsSnapshot.map((tool) => ({ ...tool, inputSchema: sanitizeSchema(tool.inputSchema as JsonSchema) }) as ToolDeclaration)
  }

  isBrowserTool(name: string): boolean {
    return this.browserToolsSnapshot.some((tool) => tool.name === name)
  }

  /** The agent's system message: guidance, the `<localenv>` summary, and AGENTS.md when present. */
  async systemMessage(chromeEnabled: boolean, signal?: AbortSignal): Promise<string[]> {
    checkSignal(signal)
    const entries = (await untilAborted(this.runtime.fs.readdir(kWorkdir, { withFileTypes: true }), signal)) as Array<{ name: string }>
    let agents: string | undefined
    if (entries.some((entry) => entry.name === 'AGENTS.md')) {
      checkSignal(signal)
      const bytes = (await untilAborted(this.runtime.fs.readFile('AGENTS.md'), signal)) as Uint8Array
      agents = new TextDecoder('utf-8', { fatal: true }).decode(bytes)
    }
    checkSignal(signal)
    const clock = await untilAborted(this.runtime.currentTime(), signal)
    checkSignal(signal)
    const environment = this.environment
    const paragraphs = guidanceParagraphs(String(environment.platform ?? ''), this.runtime.supportsExternalFileChanges, chromeEnabled)
    const message = [paragraphs.join('\n'), localEnvBlock(environmentSummary(environment, isObject(clock) ? clock : {}))]
    if (agents !== undefined) message.push(agents)
    return message
  }

  /**
   * Runs `command` in the workspace until it exits: killed after `timeoutSeconds` (timedOut)
   * or on abort (which then fails as aborted). Keeps the head and tail of its output.
   */
  async run(command: string, args: string[], signal: AbortSignal | undefined, timeoutSeconds: number): Promise<RunResult> {
    checkSignal(signal)
    const process: RuntimeProcess = await this.runtime.spawn(command, args, { cwd: kWorkdir })
    let timedOut = false
    const kill = () => void process.kill()
    const timer = setTimeout(() => {
      timedOut = true
      kill()
    }, timeoutSeconds * 1000)
    signal?.addEventListener('abort', kill, { once: true })
    if (signal?.aborted) kill()
    const keeper = new OutputKeeper()
    try {
      const reader = process.output.getReader()
      for (let next = await reader.read(); !next.done; next = await reader.read()) keeper.push(next.value)
      const exitCode = await process.exit
      checkSignal(signal)
      return { exitCode, ...keeper.result(), timedOut }
    } finally {
      clearTimeout(timer)
      signal?.removeEventListener('abort', kill)
    }
  }

  /** Runs one tool call; `approvedPath` is the target the user approved for a change outside. */
  async execute(name: string, args: Record<string, unknown> = {}, signal?: AbortSignal, approvedPath?: string): Promise<ToolResult> {
    checkSignal(signal)
    if (this.isBrowserTool(name)) {
      return this.bridgeOf().call(
        Method.browser,
        { action: 'call', data: { session: this.session, name, arguments: args } },
        kBrowserCallTimeoutMs,
        signal,
      ) as Promise<ToolResult>
    }
    const input = isObject(args) ? args : {}
    switch (name) {
      case 'curr_time':
        return textResult(await untilAborted(this.runtime.currentTime(), signal))
      case 'sleep':
        return textResult(await this.sleep(input.duration_ms, signal))
      case 'request_user_input':
        return textResult(await askQuestions(this.session, checkQuestions(input.questions), signal))
      case 'bash_exec':
        return this.bash(input, signal)
      case 'list_files': {
        const path = typeof input.path === 'string' ? this.path(input.path) : kWorkdir
        const entries = (await untilAborted(this.runtime.fs.readdir(path, { withFileTypes: true }), signal)) as Array<{
          name: string
          isDirectory(): boolean
          isFile(): boolean
        }>
        return textResult(entries.map((entry) => ({ name: entry.name, directory: entry.isDirectory(), file: entry.isFile() })))
      }
      case 'read_file': {
        if (typeof input.path !== 'string') throw fail(kInvalidArguments)
        const offset = typeof input.offset_line === 'number' ? input.offset_line : 1
        const limit = typeof input.limit_lines === 'number' ? input.limit_lines : 200
        return textResult(await untilAborted(this.runtime.readTextFile(this.path(input.path), offset, limit), signal))
      }
      case 'view_image':
        return this.viewImage(input.paths, signal)
      case 'write_file': {
        if (typeof input.content !== 'string') throw fail(kInvalidArguments)
        if (input.content.length > kMaxContentLength) throw fail(kContentTooLarge)
        if (typeof input.path !== 'string') throw fail(kInvalidArguments)
        const path = this.path(input.path)
        await untilAborted(this.runtime.writeTextFile(path, input.content, input.append === true, approvedPath, signal), signal)
        return textResult({ path, written: true })
      }
      case 'edit_file': {
        if (typeof input.path !== 'string' || typeof input.old_str !== 'string' || typeof input.new_str !== 'string') {
          throw fail(kInvalidArguments)
        }
        const answer = await untilAborted(
          this.runtime.editFile(this.path(input.path), input.old_str, input.new_str, input.replace_all === true, approvedPath, signal),
          signal,
        )
        return textResult(answer)
      }
      default:
        throw fail(kToolNotEnabled)
    }
  }

  private sleep(duration: unknown, signal: AbortSignal | undefined): Promise<{ elapsed_ms: number }> {
    if (typeof duration !== 'number' || !Number.isInteger(duration) || duration < 1 || duration > kMaxSleepMs) {
      return Promise.reject(fail(kBadDuration))
    }
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortError(signal))
        return
      }
      const started = Date.now()
      const onAbort = () => {
        clearTimeout(timer)
        reject(abortError(signal))
      }
      const timer = setTimeout(() => {
        signal?.removeEventListener('abort', onAbort)
        resolve({ elapsed_ms: Date.now() - started })
      }, duration)
      signal?.addEventListener('abort', onAbort, { once: true })
    })
  }

  private async viewImage(paths: unknown, signal: AbortSignal | undefined): Promise<ToolResult> {
    if (
      !Array.isArray(paths) ||
      paths.length < 1 ||
      paths.length > kMaxImagePaths ||
      !paths.every((path) => typeof path === 'string' && path.trim() !== '')
    ) {
      throw fail(kBadImagePaths)
    }
    const images = await untilAborted(this.runtime.readImages((paths as string[]).map((path) => this.path(path))), signal)
    const content: ToolContent[] = []
    for (const image of images) {
      content.push({ type: 'text', text: translate(kImageCaption, { path: image.path }) })
      content.push({ type: 'image', data: image.data, mimeType: image.mimeType })
    }
    return { content }
  }

  private async bash(input: Record<string, unknown>, signal: AbortSignal | undefined): Promise<ToolResult> {
    const code = input.code
    if (!Array.isArray(code) || !code.every((line) => typeof line === 'string')) throw fail(kInvalidArguments)
    const timeoutSeconds = input.timeout_seconds === undefined ? kDefaultTimeoutSeconds : input.timeout_seconds
    if (typeof timeoutSeconds !== 'number' || !Number.isInteger(timeoutSeconds) || timeoutSeconds < 1 || timeoutSeconds > kMaxTimeoutSeconds) {
      throw fail(kBadTimeout)
    }
    const downloads = this.downloads(input.files)
    const environment = this.environment
    for (const file of downloads) {
      checkSignal(signal)
      const answer = await this.fetcher(file.url, { signal })
      if (!answer.ok) throw new Error(`HTTP ${answer.status}`)
      const bytes = new Uint8Array(await answer.arrayBuffer())
      await untilAborted(this.runtime.fs.writeFile(this.path(file.path), bytes), signal)
    }
    const shellArgs = Array.isArray(environment.shellArgs) ? environment.shellArgs.map(String) : []
    const ran = await this.run(String(environment.shell), [...shellArgs, code.join('\n')], signal, timeoutSeconds)
    const failed = ran.exitCode !== 0 || ran.timedOut
    const exports: Array<{ path: string; url: string }> = []
    if (!failed && input.export_files !== undefined) {
      const files = input.export_files
      if (!Array.isArray(files) || !files.every((file) => typeof file === 'string')) throw fail(kInvalidArguments)
      for (const file of files as string[]) {
        checkSignal(signal)
        const bytes = (await untilAborted(this.runtime.fs.readFile(this.path(file)), signal)) as Uint8Array
        const uploaded = await this.upload(new Blob([bytes as BlobPart]), lastSegment(file), { signal })
        exports.push({ path: file, url: uploaded.url })
      }
    }
    const result: BashResult = {
      exitCode: ran.exitCode,
      output: ran.output,
      timedOut: ran.timedOut,
      timeoutSeconds,
      truncated: ran.truncated,
      outputLength: ran.outputLength,
      exports,
    }
    return textResult(result, failed)
  }

  private downloads(files: unknown): Array<{ url: string; path: string }> {
    if (files === undefined) return []
    if (!Array.isArray(files)) throw fail(kInvalidArguments)
    return files.map((file: unknown) => {
      if (!isObject(file) || typeof file.url !== 'string' || typeof file.path !== 'string') throw fail(kInvalidArguments)
      let url: URL
      try {
        url = new URL(file.url)
      } catch {
        throw fail(kInvalidArguments)
      }
      if (url.protocol !== 'http:' && url.protocol !== 'https:') throw fail(kInvalidArguments)
      return { url: file.url, path: file.path }
    })
  }
}

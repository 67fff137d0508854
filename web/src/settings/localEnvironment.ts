// The local environment screen's rules: start-up, job polling, detection and choice of an
// executable, jobs, the progress area and the sources form. Framework-free: the screen hands in
// a reactive state object, the host call and a clock, and renders what the state holds.

import { errorMessage } from '../components/messages'
import type { InterfaceLanguage } from '../i18n'
import type { EnvironmentCall } from '../host/environmentActions'
import { defaultSources, distinct, takeSources, type PackageRecord, type Sources } from './environmentCatalogue'

export type Kind = 'node' | 'python'
export const kKinds: readonly Kind[] = ['node', 'python']
export type JobAction = 'install' | 'packages'
export type Phase = 'resolve' | 'download' | 'verify' | 'extract' | 'packages' | 'done' | 'error'

export const kPollMs = 700
export const kPollRetryMs = 2_000

export interface Check {
  name: string
  available: boolean
  version?: string
  error?: string
}

export interface DetectionRecord {
  kind: Kind
  available: boolean
  path?: string
  version?: string
  error?: string
  checks?: Check[]
  packages?: PackageRecord[]
  selected?: boolean
  alternatives?: DetectionRecord[]
}

export interface Progress {
  kind?: Kind
  phase?: Phase
  downloaded?: number
  total?: number | null
  url?: string
  message?: string
}

/**
 * What "验证并使用" (also after "选择文件") shows under the card's buttons: the path being
 * verified, then the executable in use or why the path cannot be used.
 */
export type Verification =
  | { state: 'running'; path: string }
  | { state: 'used'; path: string; version?: string }
  | { state: 'failed'; path: string; reason: string }

export interface EnvironmentState {
  results: Record<Kind, DetectionRecord | null>
  verifications: Record<Kind, Verification | null>
  paths: Record<Kind, string>
  detecting: Record<Kind, boolean>
  busy: boolean
  action: JobAction
  progress: Progress | null
  selected: string[]
  sources: Sources
  error: string
  savingSources: boolean
  sourcesSaved: boolean
}

export function initialState(language: InterfaceLanguage): EnvironmentState {
  return {
    results: { node: null, python: null },
    verifications: { node: null, python: null },
    paths: { node: '', python: '' },
    detecting: { node: false, python: false },
    busy: false,
    action: 'install',
    progress: null,
    selected: [],
    sources: defaultSources(language),
    error: '',
    savingSources: false,
    sourcesSaved: false,
  }
}

/** Calls the host's "local_environment" command with {action, ...args}. */
export type { EnvironmentCall } from '../host/environmentActions'

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

const systemTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
}

interface StatusAnswer {
  action?: unknown
  busy?: unknown
  packages?: unknown
  progress?: unknown
  sources?: unknown
}

function asObject(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {}
}

function names(value: unknown): string[] {
  return Array.isArray(value) ? distinct(value.filter((name): name is string => typeof name === 'string')) : []
}

/**
 * The screen's controller. `state` is the (reactive) object the screen renders; `translate`
 * turns host texts into the interface language before they reach `state.error`.
 */
export class LocalEnvironmentController {
  private timer: unknown
  private left = false

  constructor(
    readonly state: EnvironmentState,
    private readonly call: EnvironmentCall,
    private readonly translate: (text: string) => string = (text) => text,
    private readonly timers: Timers = systemTimers,
  ) {}

  private fail(error: unknown): void {
    this.state.error = this.translate(errorMessage(error))
  }

  private takeStatus(answer: StatusAnswer): void {
    this.state.busy = answer.busy === true
    this.state.progress = answer.progress === null || answer.progress === undefined ? null : (asObject(answer.progress) as Progress)
    if (answer.action === 'install' || answer.action === 'packages') this.state.action = answer.action
  }

  /** Start-up when the screen is created. */
  async start(language: InterfaceLanguage): Promise<void> {
    try {
      await this.call('locale', { locale: language })
      const answer = asObject(await this.call('status')) as StatusAnswer
      if (this.left) return
      this.state.sources = takeSources(answer.sources, this.state.sources)
      this.takeStatus(answer)
      if (this.state.progress?.kind === 'python') this.state.selected = names(answer.packages)
      if (this.state.busy) {
        await this.poll()
        return
      }
      await Promise.all(kKinds.map((kind) => this.detect(kind)))
    } catch (error) {
      if (!this.left) this.fail(error)
    }
  }

  /** The screen is gone: no timer runs any more and late answers are ignored. */
  destroy(): void {
    this.left = true
    this.stopTimer()
  }

  private stopTimer(): void {
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer)
    this.timer = undefined
  }

  private schedule(ms: number): void {
    this.stopTimer()
    if (this.left) return
    this.timer = this.timers.setTimeout(() => {
      this.timer = undefined
      void this.poll()
    }, ms)
  }

  /** One status call of the job poll; schedules the next while a job runs or the call failed. */
  async poll(): Promise<void> {
    this.stopTimer()
    if (this.left) return
    let answer: StatusAnswer
    try {
      answer = asObject(await this.call('status')) as StatusAnswer
    } catch (error) {
      if (this.left) return
      this.fail(error)
      this.schedule(kPollRetryMs)
      return
    }
    if (this.left) return
    const ended = this.state.busy && answer.busy !== true
    this.takeStatus(answer)
    const kind = this.state.progress?.kind
    if (kind === 'python' && (this.state.busy || ended)) this.state.selected = names(answer.packages)
    if (ended && (kind === 'node' || kind === 'python')) void this.detect(kind)
    if (this.state.busy) this.schedule(kPollMs)
  }

  /** The stored record; undefined when the call failed (its text is in `error`) or the screen left. */
  private async detection(kind: Kind, run: () => Promise<unknown>): Promise<DetectionRecord | undefined> {
    if (this.state.detecting[kind]) return undefined
    this.state.detecting[kind] = true
    this.state.error = ''
    this.state.verifications[kind] = null
    try {
      const record = asObject(await run()) as unknown as DetectionRecord
      if (this.left) return undefined
      this.store(kind, record)
      return record
    } catch (error) {
      if (!this.left) this.fail(error)
      return undefined
    } finally {
      this.state.detecting[kind] = false
    }
  }

  private store(kind: Kind, record: DetectionRecord): void {
    const previous = this.state.results[kind]
    if (kind === 'node' && !Array.isArray(record.alternatives) && previous?.alternatives) {
      record = { ...record, alternatives: previous.alternatives }
    }
    this.state.results[kind] = record
    this.state.paths[kind] = typeof record.path === 'string' ? record.path : ''
  }

  async detect(kind: Kind): Promise<void> {
    await this.detection(kind, () => this.call('detect', { kind }))
  }

  /** "自动检测": forget the configured executable, then detect. */
  async auto(kind: Kind): Promise<void> {
    await this.detection(kind, () => this.call('auto', { kind }))
  }

  /**
   * "验证并使用" with the path field, or with `path` when given; `verifications` follows it
   * from the start to the answer.
   */
  async select(kind: Kind, path: string = this.state.paths[kind]): Promise<void> {
    const trimmed = path.trim()
    if (trimmed === '' || this.state.detecting[kind]) return
    const record = await this.detection(kind, () => {
      this.state.verifications[kind] = { state: 'running', path: trimmed }
      return this.call('select', { kind, path: trimmed })
    })
    if (this.left) return
    if (record === undefined) {
      this.state.verifications[kind] = { state: 'failed', path: trimmed, reason: this.state.error }
    } else if (record.available) {
      this.state.verifications[kind] = { state: 'used', path: record.path ?? trimmed, version: record.version }
    } else {
      const reason = record.error ? this.translate(record.error) : this.translate('未检测到可用环境')
      this.state.verifications[kind] = { state: 'failed', path: trimmed, reason }
    }
  }

  /** "选择文件": the host's file dialog; a chosen path fills the field and is selected. */
  async pick(kind: Kind): Promise<void> {
    if (this.state.detecting[kind]) return
    let chosen: unknown
    try {
      chosen = await this.call('pick', { kind })
    } catch (error) {
      if (!this.left) this.fail(error)
      return
    }
    if (this.left || typeof chosen !== 'string' || chosen === '') return
    this.state.paths[kind] = chosen
    await this.select(kind, chosen)
  }

  /** Starts a job; ignored while one runs. */
  async startJob(action: JobAction, kind: Kind, packages?: readonly string[]): Promise<void> {
    if (this.state.busy) return
    this.state.error = ''
    this.state.busy = true
    this.state.action = action
    try {
      await this.call(action, packages === undefined ? { kind } : { kind, packages: [...packages] })
    } catch (error) {
      this.state.busy = false
      if (!this.left) this.fail(error)
      return
    }
    await this.poll()
  }

  install(kind: Kind): Promise<void> {
    return this.startJob('install', kind)
  }

  /** "安装常用依赖": the host's base tools only. */
  installCommon(): Promise<void> {
    return this.startJob('packages', 'python')
  }

  /** "安装所选依赖". */
  installSelected(): Promise<void> {
    if (!canInstallSelected(this.state)) return Promise.resolve()
    return this.startJob('packages', 'python', this.state.selected)
  }

  /** "重试" after a failed job: the remembered action for the progress record's kind. */
  retry(): Promise<void> {
    const kind = this.state.progress?.kind
    if (kind !== 'node' && kind !== 'python') return Promise.resolve()
    if (this.state.action === 'packages' && kind === 'python') return this.startJob('packages', kind, this.state.selected)
    return this.startJob(this.state.action, kind)
  }

  /** "恢复默认": the defaults of the interface language; nothing is sent. */
  resetSources(language: InterfaceLanguage): void {
    this.state.sources = defaultSources(language)
    this.state.sourcesSaved = false
  }

  /** "保存下载源". */
  async saveSources(): Promise<void> {
    if (this.state.savingSources || this.state.busy) return
    this.state.savingSources = true
    this.state.sourcesSaved = false
    this.state.error = ''
    try {
      const stored = await this.call('sources', { source: { ...this.state.sources } })
      if (this.left) return
      this.state.sources = takeSources(stored, this.state.sources)
      this.state.sourcesSaved = true
    } catch (error) {
      if (!this.left) this.fail(error)
    } finally {
      this.state.savingSources = false
    }
  }
}

// ---- button rules -----------------------------------------------------------------------------

/** The primary install button ("一键安装" / "安装 Python 3.11"). */
export function showInstall(kind: Kind, record: DetectionRecord | null): boolean {
  if (!record) return false
  if (record.available === false) return true
  return kind === 'python' && !(record.version ?? '').startsWith('3.11.')
}

/** "安装常用依赖": an available Python with at least one failed check. */
export function showInstallCommon(record: DetectionRecord | null): boolean {
  return record?.available === true && (record.checks ?? []).some((check) => !check.available)
}

/** Whether "安装所选依赖" may be pressed. */
export function canInstallSelected(state: EnvironmentState): boolean {
  return !state.busy && !state.detecting.python && state.results.python?.available === true && state.selected.length > 0
}

/** The package section is disabled while a job runs or Python is being detected. */
export function packagesDisabled(state: EnvironmentState): boolean {
  return state.busy || state.detecting.python
}

/** The line a verification shows, in the interface language (`translate` fills the values). */
export function verificationText(verification: Verification, translate: (text: string, values?: Record<string, unknown>) => string): string {
  if (verification.state === 'running') return translate('正在验证 {path}…', { path: verification.path })
  if (verification.state === 'failed') return translate('验证失败：{reason}', { reason: verification.reason })
  return verification.version
    ? translate('已验证并使用 {path}（{version}）', { path: verification.path, version: verification.version })
    : translate('已验证并使用 {path}', { path: verification.path })
}

export function canSelect(state: EnvironmentState, kind: Kind): boolean {
  return !state.busy && !state.detecting[kind] && state.paths[kind].trim() !== ''
}

/** The Node.js choice list: shown when the record lists more than one alternative. */
export function alternativeChoices(
  record: DetectionRecord | null,
  translate: (text: string) => string = (text) => text,
): { label: string; path: string }[] {
  const alternatives = record?.alternatives ?? []
  if (alternatives.length <= 1) return []
  return alternatives.map((alternative) => ({
    label: `${alternative.version || translate('未知版本')} · ${alternative.path ?? ''}`,
    path: alternative.path ?? '',
  }))
}

// ---- progress area ----------------------------------------------------------------------------

const kPhaseTexts: Record<Phase, string> = {
  resolve: '正在获取版本信息…',
  download: '正在下载…',
  verify: '正在校验安装包…',
  extract: '正在解压安装…',
  packages: '正在安装常用依赖…',
  done: '安装完成',
  error: '安装失败',
}

export function phaseText(phase: Phase | undefined): string {
  return phase !== undefined && phase in kPhaseTexts ? kPhaseTexts[phase] : ''
}

export function megabytes(bytes: number): string {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`
}

/** The percentage of a download with a known total: floor(downloaded / total × 100), at most 100. */
export function downloadPercent(progress: Progress): number | null {
  const total = progress.total
  if (typeof total !== 'number' || total <= 0) return null
  return Math.min(100, Math.floor(((progress.downloaded ?? 0) / total) * 100))
}

/** The download line: received size, and with a known total " / total · percent%". */
export function downloadText(progress: Progress): string {
  const received = megabytes(progress.downloaded ?? 0)
  const percent = downloadPercent(progress)
  if (percent === null) return received
  return `${received} / ${megabytes(progress.total as number)} · ${percent}%`
}

/** The bar: none in the phase error, full when done, the percentage while downloading with a known total, else indeterminate (null). */
export function progressBar(progress: Progress): { shown: boolean; value: number | null } {
  if (progress.phase === 'error') return { shown: false, value: null }
  if (progress.phase === 'done') return { shown: true, value: 100 }
  if (progress.phase === 'download') return { shown: true, value: downloadPercent(progress) }
  return { shown: true, value: null }
}

/** The progress area belongs to the card of `kind` while the record has a phase. */
export function progressShownIn(kind: Kind, progress: Progress | null): boolean {
  return progress !== null && progress.kind === kind && typeof progress.phase === 'string' && (progress.phase as string) !== ''
}

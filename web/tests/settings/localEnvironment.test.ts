import { describe, expect, it } from 'vitest'
import {
  distinct,
  installedVersion,
  kMirrorSources,
  kOfficialSources,
  kPackageGroups,
  kSourceFields,
  defaultSources,
  sourceChoices,
  toggleGroup,
} from '../../src/settings/environmentCatalogue'
import { hostPackageGroups, hostSourceSet } from '../support/hostTables'
import {
  alternativeChoices,
  canInstallSelected,
  downloadText,
  initialState,
  kPollMs,
  kPollRetryMs,
  LocalEnvironmentController,
  progressBar,
  progressShownIn,
  phaseText,
  showInstall,
  showInstallCommon,
  type DetectionRecord,
  type EnvironmentState,
  type Progress,
  type Timers,
} from '../../src/settings/localEnvironment'

/** Timers that run only when the test says so, and remember the delay of each. */
class ManualTimers implements Timers {
  private next = 1
  readonly pending = new Map<number, { fn: () => void; ms: number }>()
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++
    this.pending.set(id, { fn, ms })
    return id
  }
  clearTimeout(handle: unknown): void {
    this.pending.delete(handle as number)
  }
  delays(): number[] {
    return [...this.pending.values()].map((timer) => timer.ms)
  }
  async fire(): Promise<void> {
    const timers = [...this.pending.entries()]
    this.pending.clear()
    for (const [, timer] of timers) timer.fn()
    await settle()
  }
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown)

/** A scripted host: per action a queue of answers (the last one repeats); an Error rejects with its message as text. */
class ScriptedHost {
  readonly calls: [string, Record<string, unknown>][] = []
  private readonly answers = new Map<string, Answer[]>()

  on(action: string, ...answers: Answer[]): this {
    this.answers.set(action, answers)
    return this
  }

  call = async (action: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push([action, args])
    const queue = this.answers.get(action)
    if (!queue || queue.length === 0) throw `no answer for ${action}`
    const answer = queue.length > 1 ? queue.shift() : queue[0]
    const value = typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer
    if (value instanceof Error) throw value.message
    return await value
  }

  actions(): string[] {
    return this.calls.map(([action, args]) => (args.kind ? `${action}:${String(args.kind)}` : action))
  }
}

const node: DetectionRecord = { kind: 'node', available: true, path: '/usr/bin/node', version: '22.1.0', checks: [], alternatives: [] }
const python: DetectionRecord = { kind: 'python', available: true, path: '/usr/bin/python3', version: '3.11.9', checks: [], alternatives: [] }
const idle = { action: '', busy: false, packages: [], progress: null, sources: kOfficialSources }
const detectBoth = (args: Record<string, unknown>) => (args.kind === 'node' ? node : python)

function controller(host: ScriptedHost, timers = new ManualTimers()) {
  const state = initialState('en-US')
  return { state, timers, screen: new LocalEnvironmentController(state, host.call, (text) => text, timers) }
}

describe('the local environment screen: start-up, polling and detection', () => {
  it('starts with the locale and the status, then detects both kinds at once', async () => {
    const host = new ScriptedHost().on('locale', kMirrorSources).on('status', { ...idle, sources: kMirrorSources }).on('detect', detectBoth)
    const { state, screen, timers } = controller(host)
    await screen.start('zh-CN')
    expect(host.calls[0]).toEqual(['locale', { locale: 'zh-CN' }])
    expect(host.actions()).toEqual(['locale', 'status', 'detect:node', 'detect:python'])
    expect(state.sources).toEqual(kMirrorSources)
    expect(state.results.node?.version).toBe('22.1.0')
    expect(state.paths).toEqual({ node: '/usr/bin/node', python: '/usr/bin/python3' })
    expect(state.action).toBe('install')
    expect(timers.pending.size).toBe(0)
  })

  it('polls a job found busy on opening, detects nothing until it ends, then only its kind', async () => {
    const running = { action: 'packages', busy: true, packages: ['numpy', 'numpy', 'pandas'], progress: { kind: 'python', phase: 'packages' }, sources: {} }
    const ended = { ...running, busy: false, progress: { kind: 'python', phase: 'done' } }
    const host = new ScriptedHost().on('locale', {}).on('status', running, running, running, ended).on('detect', detectBoth)
    const { state, screen, timers } = controller(host)
    await screen.start('en-US')
    expect(state.busy).toBe(true)
    expect(state.action).toBe('packages')
    expect(state.selected).toEqual(['numpy', 'pandas'])
    expect(timers.delays()).toEqual([kPollMs])
    await timers.fire()
    expect(host.actions().filter((a) => a.startsWith('detect'))).toEqual([])
    await timers.fire()
    expect(state.busy).toBe(false)
    expect(state.progress?.phase).toBe('done')
    expect(host.actions().filter((a) => a.startsWith('detect'))).toEqual(['detect:python'])
    expect(timers.pending.size).toBe(0)
  })

  it.each([
    ['a failed status call during a job', [new Error('状态读取失败')], kPollRetryMs, '状态读取失败'],
    ['a running job', [{ busy: true, progress: { kind: 'node', phase: 'download', downloaded: 1, total: 4 } }], kPollMs, ''],
    ['an idle host', [{ busy: false, progress: null }], undefined, ''],
  ])('after %s the next status call follows the right delay', async (_name, answers, delay, error) => {
    const host = new ScriptedHost().on('status', ...answers)
    const { state, screen, timers } = controller(host)
    state.busy = true
    await screen.poll()
    expect(timers.delays()).toEqual(delay === undefined ? [] : [delay])
    expect(state.error).toBe(error)
  })

  it('a failed status call retries after 2,000 ms even when no job runs, until the screen is left', async () => {
    const host = new ScriptedHost().on('status', new Error('x'))
    const { screen, timers } = controller(host)
    await screen.poll()
    expect(timers.delays()).toEqual([kPollRetryMs])
    await timers.fire()
    expect(timers.delays()).toEqual([kPollRetryMs])
    screen.destroy()
    expect(timers.pending.size).toBe(0)
  })

  it('answers that arrive after the screen is left change nothing and schedule nothing', async () => {
    let release!: (value: unknown) => void
    const host = new ScriptedHost().on('status', () => new Promise((resolve) => (release = resolve)))
    const { state, screen, timers } = controller(host)
    state.busy = true
    const poll = screen.poll()
    screen.destroy()
    release({ busy: true, progress: { kind: 'node', phase: 'download' } })
    await poll
    expect(state.progress).toBeNull()
    expect(timers.pending.size).toBe(0)
  })

  it('a job press while busy is ignored: two quick presses send one call', async () => {
    let release!: (value: unknown) => void
    const host = new ScriptedHost()
      .on('packages', () => new Promise((resolve) => (release = resolve)))
      .on('status', { busy: true, action: 'packages', progress: { kind: 'python', phase: 'packages' }, packages: ['numpy'] })
    const { state, screen } = controller(host)
    state.results.python = python
    state.selected = ['numpy']
    const first = screen.installSelected()
    const second = screen.installSelected()
    expect(state.busy).toBe(true)
    release(true)
    await Promise.all([first, second])
    expect(host.actions()).toEqual(['packages:python', 'status'])
    expect(host.calls[0]).toEqual(['packages', { kind: 'python', packages: ['numpy'] }])
  })

  it('a refused job clears busy and shows the text', async () => {
    const host = new ScriptedHost().on('install', new Error('环境安装进行中，请稍候'))
    const { state, screen } = controller(host)
    await screen.install('node')
    expect(state.busy).toBe(false)
    expect(state.error).toBe('环境安装进行中，请稍候')
  })

  it.each([
    ['install of Node.js', 'install', 'node', ['numpy'], ['install', { kind: 'node' }]],
    ['packages of Python with the ticked names', 'packages', 'python', ['numpy'], ['packages', { kind: 'python', packages: ['numpy'] }]],
    ['install of Python', 'install', 'python', ['numpy'], ['install', { kind: 'python' }]],
  ])('retry repeats the remembered action: %s', async (_name, action, kind, selected, expected) => {
    const host = new ScriptedHost().on(action as string, true).on('status', { busy: false })
    const { state, screen } = controller(host)
    state.action = action as 'install' | 'packages'
    state.selected = selected as string[]
    state.progress = { kind: kind as 'node' | 'python', phase: 'error', message: 'x' }
    await screen.retry()
    expect(host.calls[0]).toEqual(expected)
  })

  it('a Node.js "select" answer without alternatives keeps the earlier ones; other answers replace them', async () => {
    const alternatives = [
      { ...node, path: '/a/node', version: '20.1.0' },
      { ...node, path: '/b/node', version: '' },
    ]
    const host = new ScriptedHost()
      .on('detect', { ...node, alternatives })
      .on('select', ({ path }: Record<string, unknown>) => ({ kind: 'node', available: true, path, version: '20.1.0' }))
    const { state, screen } = controller(host)
    await screen.detect('node')
    await screen.select('node', ' /a/node ')
    expect(host.calls[1]).toEqual(['select', { kind: 'node', path: '/a/node' }])
    expect(state.results.node?.alternatives).toEqual(alternatives)
    expect(state.paths.node).toBe('/a/node')
    expect(alternativeChoices(state.results.node)).toEqual([
      { label: '20.1.0 · /a/node', path: '/a/node' },
      { label: '未知版本 · /b/node', path: '/b/node' },
    ])
  })

  it('"选择文件": a cancelled dialog changes nothing; a chosen path fills the field and is selected', async () => {
    const host = new ScriptedHost().on('pick', null, '/opt/node/bin/node').on('select', { kind: 'node', available: true, path: '/opt/node/bin/node' })
    const { state, screen } = controller(host)
    state.paths.node = '/typed'
    await screen.pick('node')
    expect(state.paths.node).toBe('/typed')
    expect(host.actions()).toEqual(['pick:node'])
    await screen.pick('node')
    expect(host.actions()).toEqual(['pick:node', 'pick:node', 'select:node'])
    expect(state.paths.node).toBe('/opt/node/bin/node')
  })

  it('a detection of a kind already being detected is not started again; a failure shows its text', async () => {
    let release!: (value: unknown) => void
    const host = new ScriptedHost().on('auto', () => new Promise((resolve) => (release = resolve)))
    const { state, screen } = controller(host)
    const first = screen.auto('python')
    void screen.detect('python')
    expect(state.detecting.python).toBe(true)
    release({ kind: 'python', available: false, checks: [], alternatives: [], path: '/bad', error: 'Python 路径无效' })
    await first
    expect(host.actions()).toEqual(['auto:python'])
    expect(state.detecting.python).toBe(false)
    expect(state.paths.python).toBe('/bad')
    host.on('detect', new Error('未知的环境类型'))
    await screen.detect('python')
    expect(state.error).toBe('未知的环境类型')
  })

  it('sources: saving replaces the form with the host answer; restoring defaults sends nothing', async () => {
    const stored = { ...kOfficialSources, pypi: 'https://pypi.example.org/simple' }
    const host = new ScriptedHost().on('sources', stored)
    const { state, screen } = controller(host)
    state.sources.pypi = 'https://pypi.example.org/simple/'
    await screen.saveSources()
    expect(host.calls[0]![1]).toEqual({ source: { ...kOfficialSources, pypi: 'https://pypi.example.org/simple/' } })
    expect(state.sources).toEqual(stored)
    expect(state.sourcesSaved).toBe(true)
    screen.resetSources('zh-CN')
    expect(state.sources).toEqual(kMirrorSources)
    expect(state.sourcesSaved).toBe(false)
    expect(host.calls).toHaveLength(1)
  })
})

describe('button rules', () => {
  const failing = { name: 'uv', available: false }
  it.each<[string, 'node' | 'python', DetectionRecord | null, boolean, boolean]>([
    ['no record yet', 'node', null, false, false],
    ['Node.js missing', 'node', { kind: 'node', available: false }, true, false],
    ['Node.js present', 'node', node, false, false],
    ['Python missing', 'python', { kind: 'python', available: false }, true, false],
    ['Python 3.11 with all checks', 'python', python, false, false],
    ['Python 3.12 passing every check', 'python', { ...python, version: '3.12.1' }, true, false],
    ['Python 3.11 with a failed check', 'python', { ...python, checks: [failing] }, false, true],
    ['Python 3.1 is no 3.11', 'python', { ...python, version: '3.1.4' }, true, false],
  ])('%s', (_name, kind, record, install, common) => {
    expect(showInstall(kind, record)).toBe(install)
    expect(showInstallCommon(record)).toBe(common)
  })

  it.each<[string, Partial<EnvironmentState>, boolean]>([
    ['Python available and a name ticked', {}, true],
    ['nothing ticked', { selected: [] }, false],
    ['a job running', { busy: true }, false],
    ['Python being detected', { detecting: { node: false, python: true } }, false],
    ['Python not available', { results: { node: null, python: { kind: 'python', available: false } } }, false],
  ])('"安装所选依赖" enabled: %s', (_name, change, enabled) => {
    const state = { ...initialState('en-US'), results: { node: null, python }, selected: ['numpy'], ...change }
    expect(canInstallSelected(state)).toBe(enabled)
  })
})

describe('the progress area', () => {
  const MB = 1024 * 1024
  it.each<[string, Progress, string, { shown: boolean; value: number | null }, string]>([
    ['resolving', { kind: 'node', phase: 'resolve' }, '正在获取版本信息…', { shown: true, value: null }, '0.0 MB'],
    ['downloading, total known', { kind: 'node', phase: 'download', downloaded: 1.5 * MB, total: 4 * MB }, '正在下载…', { shown: true, value: 37 }, '1.5 MB / 4.0 MB · 37%'],
    ['downloading, total unknown', { kind: 'node', phase: 'download', downloaded: 0.25 * MB, total: null }, '正在下载…', { shown: true, value: null }, '0.3 MB'],
    ['more than announced', { kind: 'node', phase: 'download', downloaded: 5 * MB, total: 4 * MB }, '正在下载…', { shown: true, value: 100 }, '5.0 MB / 4.0 MB · 100%'],
    ['a percentage is floored', { kind: 'node', phase: 'download', downloaded: 999, total: 1000 }, '正在下载…', { shown: true, value: 99 }, '0.0 MB / 0.0 MB · 99%'],
    ['verifying', { kind: 'python', phase: 'verify' }, '正在校验安装包…', { shown: true, value: null }, '0.0 MB'],
    ['extracting', { kind: 'python', phase: 'extract' }, '正在解压安装…', { shown: true, value: null }, '0.0 MB'],
    ['packages', { kind: 'python', phase: 'packages' }, '正在安装常用依赖…', { shown: true, value: null }, '0.0 MB'],
    ['done', { kind: 'python', phase: 'done' }, '安装完成', { shown: true, value: 100 }, '0.0 MB'],
    ['error', { kind: 'python', phase: 'error', message: '安装包 SHA256 校验失败' }, '安装失败', { shown: false, value: null }, '0.0 MB'],
  ])('%s', (_name, progress, phase, bar, size) => {
    expect(phaseText(progress.phase)).toBe(phase)
    expect(progressBar(progress)).toEqual(bar)
    expect(downloadText(progress)).toBe(size)
  })

  it('shows only in the card of the record kind, while the record has a phase', () => {
    expect(progressShownIn('node', { kind: 'node', phase: 'download' })).toBe(true)
    expect(progressShownIn('python', { kind: 'node', phase: 'download' })).toBe(false)
    expect(progressShownIn('node', { kind: 'node' })).toBe(false)
    expect(progressShownIn('node', null)).toBe(false)
  })
})

describe('the package catalogue and the sources', () => {
  it('holds 22 groups and 105 distinct names', () => {
    const names = kPackageGroups.flatMap((group) => group.packages)
    expect(kPackageGroups).toHaveLength(22)
    expect(names).toHaveLength(105)
    expect(distinct(names)).toHaveLength(105)
  })

  // The host refuses any name outside its own table and falls back on its own source sets: the
  // page's copies must be the same, group for group and name for name.
  it('holds the host catalogue: every label and every name, in order', () => {
    const host = hostPackageGroups()
    expect(host).toHaveLength(22)
    expect(host).toEqual(kPackageGroups.map((group) => ({ label: group.label, packages: [...group.packages] })))
  })

  it.each([
    ['official_sources', kOfficialSources],
    ['mirror_sources', kMirrorSources],
  ] as const)('offers the host source set %s', (name, sources) => {
    expect(hostSourceSet(name)).toEqual({ ...sources })
  })

  it.each([
    ['xlrd>=2.0.1', [{ name: 'xlrd', available: true, version: '2.0.1' }], '2.0.1'],
    ['numpy', [{ name: 'numpy', available: false }], undefined],
    ['PyPDF2', [{ name: 'pypdf2', available: true, version: '3' }], undefined],
    ['numpy', undefined, undefined],
  ])('the installed version of %s', (name, packages, version) => {
    expect(installedVersion(name, packages)).toBe(version)
  })

  it('a group box adds and removes the whole group without repeats', () => {
    const office = kPackageGroups[10]!
    expect(toggleGroup(['numpy', 'tabulate'], office, true)).toEqual(['numpy', 'tabulate', 'openpyxl', 'python-docx', 'xlrd>=2.0.1', 'xlsxwriter', 'python-pptx'])
    expect(toggleGroup(['numpy', 'tabulate'], office, false)).toEqual(['numpy'])
  })

  it('the defaults follow the interface language; a value that is no preset is listed first as "当前源"', () => {
    expect(defaultSources('zh-CN')).toEqual(kMirrorSources)
    expect(defaultSources('en-US')).toEqual(kOfficialSources)
    const pypi = kSourceFields.find((field) => field.key === 'pypi')!
    expect(sourceChoices(pypi, 'https://pypi.example.org/simple').map((c) => c.label)).toEqual(['当前源', 'PyPI 官方源', '清华镜像', '阿里云镜像'])
    expect(sourceChoices(pypi, kMirrorSources.pypi).map((c) => c.label)).toEqual(['PyPI 官方源', '清华镜像', '阿里云镜像'])
  })
})

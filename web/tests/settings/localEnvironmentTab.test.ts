// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { kMirrorSources } from '../../src/settings/environmentCatalogue'
import LocalEnvironment from '../../src/settings/LocalEnvironment.vue'
import { listenForLocalEnvironment } from '../../src/settings/tabs'
import { setLanguage } from '../../src/shared/appSetting'
import { FakeHost } from '../host/fakeHost'
import { flush as flushRounds, mountApp, useMountedApp } from '../support/mountedApp'

// The file reads Chinese texts (useMountedApp); a test of another language puts it back.
useMountedApp(() => {
  FakeHost.uninstall()
  setLanguage('zh-CN')
})

const flush = () => flushRounds(4)

const node = { kind: 'node', available: true, path: '/usr/bin/node', version: '22.1.0', checks: [{ name: 'npm', available: true, version: '10.0.0' }, { name: 'npx', available: false }], alternatives: [] }
const python = {
  kind: 'python',
  available: true,
  path: '/usr/bin/python3',
  version: '3.12.1',
  checks: [{ name: 'pip', available: true, version: '24' }],
  packages: [{ name: 'xlrd', available: true, version: '2.0.1' }],
  alternatives: [],
}

function environmentHost(status: unknown) {
  return new FakeHost().on('local_environment', (args: { action: string; kind?: string }) => {
    if (args.action === 'locale') return kMirrorSources
    if (args.action === 'status') return status
    if (args.action === 'detect') return args.kind === 'node' ? node : python
    throw `unexpected ${args.action}`
  })
}

async function mount(host: FakeHost) {
  host.install()
  const root = mountApp(LocalEnvironment)
  await flush()
  return root
}

describe('the local environment tab', () => {
  it('shows both records, their checks, the Python 3.11 button for a 3.12 and installed package versions', async () => {
    const root = await mount(environmentHost({ action: '', busy: false, packages: [], progress: null, sources: { ...kMirrorSources, pypi: 'https://pypi.example.org/simple' } }))
    const cardOf = (kind: string) => root.querySelector(`[data-kind="${kind}"]`)!
    expect(cardOf('node').querySelector('[data-testid="environment-status"]')?.textContent).toBe('22.1.0')
    expect((cardOf('node').querySelector('[data-testid="environment-path"]') as HTMLInputElement).value).toBe('/usr/bin/node')
    expect([...cardOf('node').querySelectorAll('[data-testid="environment-checks"] li')].map((li) => li.textContent)).toEqual(['npm10.0.0', 'npx未安装'])
    expect(cardOf('node').querySelector('[data-action="install"]')).toBeNull()
    expect(cardOf('python').querySelector('[data-action="install"]')?.textContent?.trim()).toBe('安装 Python 3.11')
    expect(cardOf('python').querySelector('[data-package="xlrd>=2.0.1"]')?.parentElement?.textContent).toContain('2.0.1')
    const pypi = root.querySelector('select[data-source="pypi"]') as HTMLSelectElement
    expect(pypi.value).toBe('https://pypi.example.org/simple')
    expect(pypi.options[0]?.textContent).toContain('当前源')
  })

  it('a job found running shows its progress in its own card and detects nothing', async () => {
    const host = environmentHost({
      action: 'install',
      busy: true,
      packages: [],
      progress: { kind: 'node', phase: 'download', downloaded: 3 * 1024 * 1024, total: 12 * 1024 * 1024, url: 'https://x/node.tar.gz', message: '' },
      sources: kMirrorSources,
    })
    const root = await mount(host)
    const progress = root.querySelector('[data-kind="node"] [data-testid="environment-progress"]')!
    expect(progress.querySelector('[data-testid="progress-phase"]')?.textContent).toBe('正在下载…')
    expect(progress.querySelector('[data-testid="progress-size"]')?.textContent).toBe('3.0 MB / 12.0 MB · 25%')
    expect((progress.querySelector('progress') as HTMLProgressElement).value).toBe(25)
    expect(root.querySelector('[data-kind="python"] [data-testid="environment-progress"]')).toBeNull()
    expect(host.calls.map((call) => (call.args as { action: string }).action)).toEqual(['locale', 'status', 'status'])
  })
})

describe('"验证并使用"', () => {
  it.each([
    ['zh-CN', 'used', { ...node, path: '/opt/node/bin/node' }, '正在验证 /opt/node/bin/node…', '已验证并使用 /opt/node/bin/node（22.1.0）'],
    ['en-US', 'used', { ...node, path: '/opt/node/bin/node' }, 'Verifying /opt/node/bin/node…', 'Verified and in use: /opt/node/bin/node (22.1.0)'],
    ['zh-CN', 'unusable', { kind: 'node', available: false, path: '/opt/node/bin/node', error: '未检测到可用环境' }, '正在验证 /opt/node/bin/node…', '验证失败：未检测到可用环境'],
    ['en-US', 'unusable', { kind: 'node', available: false, path: '/opt/node/bin/node', error: '未检测到可用环境' }, 'Verifying /opt/node/bin/node…', 'Verification failed: No usable runtime found'],
    ['zh-CN', 'refused', new Error('无法执行该文件'), '正在验证 /opt/node/bin/node…', '验证失败：无法执行该文件'],
    ['en-US', 'refused', new Error('cannot run the file'), 'Verifying /opt/node/bin/node…', 'Verification failed: cannot run the file'],
  ] as const)('in %s, a path that is %s shows its progress, then its answer under the buttons', async (language, _case, answer, running, shown) => {
    setLanguage(language)
    let answerSelect: (() => void) | undefined
    const host = new FakeHost().on('local_environment', (args: { action: string; kind?: string }) => {
      if (args.action === 'locale') return kMirrorSources
      if (args.action === 'status') return { action: '', busy: false, packages: [], progress: null, sources: kMirrorSources }
      if (args.action === 'detect') return args.kind === 'node' ? node : python
      if (args.action === 'select') {
        return new Promise((resolve, reject) => {
          answerSelect = () => (answer instanceof Error ? reject(answer.message) : resolve(answer))
        })
      }
      throw `unexpected ${args.action}`
    })
    const root = await mount(host)
    const card = root.querySelector('[data-kind="node"]')!
    const line = () => card.querySelector('[data-testid="environment-verification"]')!
    const field = card.querySelector('[data-testid="environment-path"]') as HTMLInputElement
    field.value = ' /opt/node/bin/node '
    field.dispatchEvent(new Event('input'))
    await flush()
    expect(line().textContent?.trim()).toBe('')
    ;(card.querySelector('[data-action="select"]') as HTMLButtonElement).click()
    await flush()
    expect(line().textContent?.trim()).toBe(running)
    expect((card.querySelector('[data-action="select"]') as HTMLButtonElement).disabled).toBe(true)
    answerSelect!()
    await flush()
    expect(line().textContent?.trim()).toBe(shown)
    expect(line().getAttribute('role')).toBe('status')
    expect(line().classList.contains('qvx-env-error')).toBe(_case !== 'used')
  })
})

describe('the host event', () => {
  it('"app:local-environment" switches the settings to the local environment tab', async () => {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/', component: defineComponent(() => () => h('p', 'chat')) },
        { path: '/settings', component: defineComponent(() => () => h('p', 'settings')) },
      ],
    })
    await router.push('/settings?tab=storage')
    listenForLocalEnvironment(router)
    window.dispatchEvent(new CustomEvent('app:local-environment'))
    await flush()
    expect(router.currentRoute.value.fullPath).toBe('/settings?tab=local-environment')
  })
})

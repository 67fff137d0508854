// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { NativeCaller } from '../../src/host/desktopCalls'
import { createNativeApi, toDisplaySource, type NativeEnvironment } from '../../src/host/native'
import { FakeHost } from './fakeHost'

function environment(overrides: Partial<NativeEnvironment> = {}): NativeEnvironment & { calls: [string, unknown][]; opened: string[] } {
  const calls: [string, unknown][] = []
  const opened: string[] = []
  return {
    calls,
    opened,
    desktop: true,
    call: async <T,>(name: string, data?: Record<string, unknown>) => {
      calls.push([name, data])
      throw `不支持的桌面接口: ${name}`
    },
    userAgent: () => 'Mozilla/5.0 (X11; Linux x86_64)',
    hasMobileHost: () => false,
    open: (url) => opened.push(url),
    storage: () => localStorage,
    pageVersion: '3.8.3',
    screenStream: () => Promise.reject(new Error('no screen')),
    browserScreenStream: () => Promise.reject(new Error('no screen')),
    downloadUpdate: () => Promise.reject(new Error('no download')),
    ...overrides,
  }
}

afterEach(() => {
  localStorage.clear()
  FakeHost.uninstall()
  vi.resetModules()
})

describe('native API: what each operation answers when the host call fails', () => {
  it.each([
    ['setTheme', ['dark'], false, ['setTheme', { theme: 'dark' }]],
    ['setFloatWindow', [true], false, ['setFloatWindow', { float: true }]],
    // A failed host call is a failure for these two as well, never a silent success.
    ['setAlwaysTop', [true], false, ['setAlwaysTop', { flag: true }]],
    ['setOpacity', [0.5], false, ['setOpacity', { opacity: 0.5 }]],
    ['getAlwaysTop', [], false, ['getAlwaysTop', undefined]],
    ['getOpacity', [], false, ['getOpacity', undefined]],
    ['getDeviceInfo', [], {}, ['getDeviceInfo', undefined]],
    ['setPerformActionMenuVisible', [false], undefined, ['setPerformActionMenuVisible', { visible: false }]],
    ['getPushRegisterId', [], null, ['getPushRegisterId', undefined]],
    ['getQuickLoginState', [], false, ['getQuickLoginState', undefined]],
    ['requestPermission', ['notifications'], false, ['requestPermission', { permission: 'notifications' }]],
    ['openURL', ['https://example.test/'], true, ['openURL', { url: 'https://example.test/' }]],
  ] as const)('%s(%j) answers %j', async (name, args, expected, call) => {
    const env = environment()
    const api = createNativeApi(env) as any
    expect(await api[name](...args)).toEqual(expected)
    expect(env.calls).toEqual([call])
  })

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64)', 'web'],
    ['Mozilla/5.0 MicroMessenger/8.0', 'web_wechat'],
    ['Mozilla/5.0 MQQBrowser/10', 'web_qq'],
  ])('getClientInfo with user agent %j answers platform %s and the page version', async (agent, platform) => {
    const api = createNativeApi(environment({ userAgent: () => agent }))
    expect(await api.getClientInfo()).toEqual({ platform, version: '3.8.3', arch: '' })
  })

  it('openURL falls back to window.open', async () => {
    const env = environment()
    await createNativeApi(env).openURL('https://example.test/x')
    expect(env.opened).toEqual(['https://example.test/x'])
  })

  it('getDeviceId falls back to "WEB_" and a stored UUID, kept', async () => {
    const api = createNativeApi(environment())
    const id = await api.getDeviceId()
    expect(id).toMatch(/^WEB_[0-9A-F-]{36}$/)
    expect(await api.getDeviceId()).toBe(id)
  })

  it.each(['showQuickLoginModal', 'setNowPlayingInfoHandler', 'getDisplaySources', 'installAPP', 'quit'] as const)(
    '%s rejects with the host text',
    async (name) => {
      const api = createNativeApi(environment()) as any
      await expect(api[name]({ privacy: ['a', 'b'] })).rejects.toMatch(/^不支持的桌面接口/)
    },
  )

  it('downloadAPP without progress rejects; with progress it uses the update download', async () => {
    const downloadUpdate = vi.fn(async () => '/cache/updates/a.deb')
    const api = createNativeApi(environment({ downloadUpdate }))
    await expect(api.downloadAPP('https://x/a.deb', 'a.deb')).rejects.toMatch(/downloadAPP/)
    const progress = () => {}
    expect(await api.downloadAPP('https://x/a.deb', 'a.deb', progress)).toBe('/cache/updates/a.deb')
    expect(downloadUpdate).toHaveBeenCalledWith('https://x/a.deb', 'a.deb', progress)
  })
})

describe('native API in desktop mode', () => {
  function answering(answers: Record<string, unknown>) {
    return environment({
      call: (async (name: string) => answers[name]) as NativeCaller,
    })
  }

  it('answers the host forms', async () => {
    const api = createNativeApi(
      answering({
        getClientInfo: { name: 'linux', version: '3.8.3', arch: 'x64' },
        getAlwaysTop: true,
        getQuickLoginState: { success: false },
        getDeviceId: 'LINUX_ABC',
        getDisplays: [{ id: 'screen:7', name: 'DP-1', kind: 'screen' }, { id: 'window:9', name: 'w' }],
      }),
    )
    expect(await api.getClientInfo()).toEqual({ platform: 'linux', version: '3.8.3', arch: 'x64' })
    expect(await api.getAlwaysTop()).toBe(true)
    expect(await api.getQuickLoginState()).toBe(false)
    expect(await api.getDeviceId()).toBe('LINUX_ABC')
    expect(await api.requestPermission('screen')).toBe(true)
    expect(await api.getDisplaySources()).toEqual([
      { id: 'screen:7', name: 'DP-1', kind: 'screen', icon: undefined },
      { id: 'window:9', name: 'w', kind: 'window', icon: undefined },
    ])
  })

  it('getDisplaySources answers [] in a browser tab without asking', async () => {
    const env = environment({ desktop: false })
    expect(await createNativeApi(env).getDisplaySources()).toEqual([])
    expect(env.calls).toEqual([])
  })

  it('a display source without a kind takes the part before the first ":"', () => {
    expect(toDisplaySource({ id: 'screen:1:2', name: 'n' }).kind).toBe('screen')
  })

  it('getDisplayMediaStream fills width 2048 and audio true under the caller options', async () => {
    const screenStream = vi.fn(async () => ({}) as MediaStream)
    await createNativeApi(environment({ screenStream })).getDisplayMediaStream({ width: 1024, deviceId: 'screen:1' })
    expect(screenStream).toHaveBeenCalledWith({ width: 1024, audio: true, deviceId: 'screen:1' })
  })
})

describe('callNative', () => {
  it('goes through desktop_call in desktop mode', async () => {
    const host = new FakeHost().on('desktop_call', (args) => ({ echoed: args })).install()
    vi.resetModules()
    const { callNative } = await import('../../src/host/native')
    expect(await callNative('getAlwaysTop')).toEqual({ echoed: { name: 'getAlwaysTop', data: {} } })
    expect(host.commands()).toEqual(['desktop_call'])
  })

  it('sends a name only a mobile host serves to the desktop host too, which refuses it', async () => {
    const host = new FakeHost()
      .on('desktop_call', (args) => {
        throw `不支持的桌面接口: ${(args as { name: string }).name}`
      })
      .install()
    vi.resetModules()
    const { callNative } = await import('../../src/host/native')
    await expect(callNative('setPerformActionMenuVisible', { visible: true })).rejects.toBe('不支持的桌面接口: setPerformActionMenuVisible')
    expect(host.calls).toEqual([{ cmd: 'desktop_call', args: { name: 'setPerformActionMenuVisible', data: { visible: true } } }])
  })

  it.each([
    [{ result: 5 }, 'resolves', 5],
    ['{"result":"x"}', 'resolves', 'x'],
    [{ error: 'nope' }, 'rejects', 'nope'],
  ] as const)('through a mobile bridge answering %j %s', async (answer, how, value) => {
    ;(globalThis as any).bridge = { callHandler: (_name: string, _data: unknown, callback: (a: unknown) => void) => callback(answer) }
    vi.resetModules()
    const { callNative } = await import('../../src/host/native')
    try {
      if (how === 'resolves') expect(await callNative('getLiveState')).toBe(value)
      else await expect(callNative('getLiveState')).rejects.toBe(value)
    } finally {
      delete (globalThis as any).bridge
    }
  })

  it('rejects with "bridge not found" without a host', async () => {
    vi.resetModules()
    const { callNative } = await import('../../src/host/native')
    await expect(callNative('getLiveState')).rejects.toThrow('bridge not found')
  })
})

describe('live audio in the desktop host', () => {
  it('start fails, the switches answer false, the state is nothing, the subscription does nothing', async () => {
    const { createLiveAudio, kLiveFailed } = await import('../../src/host/liveAudio')
    const live = createLiveAudio(true, 'QVX_iOS_Client_WK')
    await expect(live.start({})).rejects.toThrow(kLiveFailed)
    expect([await live.stop(), await live.setMuted(true), await live.setAudioSession({})]).toEqual([false, false, false])
    expect(await live.state()).toBeUndefined()
    expect(live.onEvent(() => {})()).toBeUndefined()
  })

  it.each([
    ['Mozilla/5.0 QVX_iOS_Client_WK', true],
    ['Mozilla/5.0 qvx_ios_client_wk', true],
    ['Mozilla/5.0 QVX_Android_Client_WV QVX_NativeLive/1', true],
    ['Mozilla/5.0 QVX_Android_Client_WV QVX_NativeLive/1 Mobile', true],
    ['Mozilla/5.0 QVX_Android_Client_WV QVX_NativeLive/10', false],
    ['Mozilla/5.0 QVX_Android_Client_WV', false],
    ['Mozilla/5.0 (X11; Linux x86_64)', false],
  ])('native live mark of %j: %s', async (agent, expected) => {
    const { hasNativeLive } = await import('../../src/host/liveAudio')
    expect(hasNativeLive(agent)).toBe(expected)
  })
})

// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { kDeviceIdKey, openExternalLink, useNativeApi } from '../../src/host/native'

// Outside the desktop host every native call fails ("bridge not found"): the fallbacks answer.
describe('native API fallbacks in a browser tab', () => {
  afterEach(() => {
    localStorage.clear()
    vi.unstubAllGlobals()
  })

  it('the device id is "web_" and a stored UUID, upper-cased, and stays the same', async () => {
    const api = useNativeApi()
    const first = await api.getDeviceId()
    expect(first).toMatch(/^WEB_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/)
    expect(await api.getDeviceId()).toBe(first)
    expect(first).toBe(`web_${localStorage.getItem(kDeviceIdKey)}`.toUpperCase())
  })

  it.each([
    ['getPushRegisterId', null],
    ['getQuickLoginState', false],
  ] as const)('%s answers %j', async (name, expected) => {
    expect(await useNativeApi()[name]()).toBe(expected)
  })

  it('showGoogleLoginModal opens the address with a new state and answers that state', async () => {
    const open = vi.fn()
    vi.stubGlobal('open', open)
    const state = await useNativeApi().showGoogleLoginModal('http://127.0.0.1:1/api/oauth/google/authorize?x=1')
    expect(state).toMatch(/^[0-9a-f-]{36}$/)
    expect(open).toHaveBeenCalledWith(`http://127.0.0.1:1/api/oauth/google/authorize?x=1&state=${state}`, '_blank', 'noopener,noreferrer')
  })

  it.each([
    ['https://example.test/a', true],
    ['http://example.test', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['/relative', false],
  ])('openExternalLink(%s) → %s', async (href, opened) => {
    const open = vi.fn()
    vi.stubGlobal('open', open)
    expect(openExternalLink(href)).toBe(opened)
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(open).toHaveBeenCalledTimes(opened ? 1 : 0)
  })
})

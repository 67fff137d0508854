// @vitest-environment jsdom
import { nextTick } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fill, resolveLanguage, translate } from '../../src/i18n'
import { reportInterfaceLanguage } from '../../src/host/language'
import { kAppSettingKey, readAppSetting, setLanguage, writeStyle } from '../../src/shared/appSetting'
import { FakeHost, settle } from './fakeHost'

beforeEach(() => localStorage.clear())
afterEach(() => FakeHost.uninstall())

describe('interface language', () => {
  it.each([
    ['zh-CN', 'en-GB', 'zh-CN'],
    ['en-US', 'zh-CN', 'en-US'],
    ['system', 'zh-TW', 'zh-CN'],
    ['system', 'ZH', 'zh-CN'],
    ['system', 'de-DE', 'en-US'],
    [undefined, '', 'en-US'],
  ] as const)('setting %s with web view language %s gives %s', (setting, system, expected) => {
    expect(resolveLanguage(setting, system)).toBe(expected)
  })

  it('translates Chinese texts and fills placeholders', () => {
    expect(translate('设置', undefined, 'en-US')).toBe('Settings')
    expect(translate('设置', undefined, 'zh-CN')).toBe('设置')
    expect(translate('未登记的文字 {n}', { n: 3 }, 'en-US')).toBe('未登记的文字 3')
    expect(fill('{a}-{b}-{a}', { a: 1 })).toBe('1-{b}-1')
  })

  it('reports the language to the host at once and on every change, logging failures', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    let fail = false
    const host = new FakeHost()
      .on('local_environment', () => {
        if (fail) throw '环境安装进行中'
        return {}
      })
      .install()
    setLanguage('zh-CN')
    const stop = reportInterfaceLanguage()
    expect(host.calls).toEqual([{ cmd: 'local_environment', args: { action: 'locale', locale: 'zh-CN' } }])
    fail = true
    setLanguage('en-US')
    await nextTick()
    await settle()
    expect(host.calls[1]).toEqual({ cmd: 'local_environment', args: { action: 'locale', locale: 'en-US' } })
    expect(errors).toHaveBeenCalled()
    stop()
    errors.mockRestore()
  })
})

describe('app_setting', () => {
  it('merges the style and keeps every other key', () => {
    localStorage.setItem(kAppSettingKey, JSON.stringify({ data: { other: 1, style: { theme: 'dark' } }, expire: 5 }))
    writeStyle({ language: 'en-US' })
    expect(readAppSetting()).toEqual({ data: { other: 1, style: { theme: 'dark', language: 'en-US' } }, expire: 5 })
  })

  it('reads text that is not a JSON object as {}', () => {
    for (const text of ['not json', '[1]', 'null', '3']) {
      localStorage.setItem(kAppSettingKey, text)
      expect(readAppSetting()).toEqual({})
    }
  })
})

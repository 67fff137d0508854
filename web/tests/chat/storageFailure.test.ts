// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reportStorageFailure } from '../../src/chat/records'
import { setLanguage } from '../../src/shared/appSetting'
import { kBannerId } from '../../src/storage/banner'

beforeEach(() => {
  setLanguage('zh-CN')
})

afterEach(() => {
  document.body.replaceChildren()
  setLanguage('system')
  vi.restoreAllMocks()
})

describe('a failed chat load or save', () => {
  it.each([
    { desktop: false, banner: '聊天数据保存失败，请保留当前窗口并导出记录。\nQuotaExceededError' },
    // The storage queue has shown it already; the chat adds nothing.
    { desktop: true, banner: null },
  ])('desktop $desktop → banner $banner', ({ desktop, banner }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    reportStorageFailure(new Error('QuotaExceededError'), desktop)
    expect(document.getElementById(kBannerId)?.textContent ?? null).toBe(banner)
  })
})

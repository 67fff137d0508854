// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import ChatCodePanel from '../../src/workspace/artifacts/ChatCodePanel.vue'
import { closeCodePanel, dismissLinkNotice, linkNotice, showLinkNotice } from '../../src/workspace/artifacts/codePanel'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp(() => {
  closeCodePanel()
  dismissLinkNotice()
})

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('ChatCodePanel', () => {
  it('shows "无法打开文件链接" with "知道了", which closes it', async () => {
    const root = mountApp(ChatCodePanel)
    showLinkNotice()
    await flush(2)
    const modal = document.querySelector('.qvx-modal') ?? root
    expect(modal.textContent).toContain('无法打开文件链接')
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent === '知道了')!
    button.click()
    await flush(2)
    expect(linkNotice.visible).toBe(false)
  })
})

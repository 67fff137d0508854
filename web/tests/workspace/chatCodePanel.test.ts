// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import ChatCodePanel from '../../src/workspace/artifacts/ChatCodePanel.vue'
import { closeCodePanel, codePanel, linkNotice, openCodePanel } from '../../src/workspace/artifacts/codePanel'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp(() => {
  closeCodePanel()
  codePanel.request = undefined
  linkNotice.visible = false
})

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('ChatCodePanel', () => {
  it('on a phone shows the read-only line and starts no runtime', async () => {
    vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X)', platform: 'iPhone', maxTouchPoints: 5 })
    const bridge = vi.fn()
    ;(window as any).__QVX_BRIDGE_CLIENT__ = { call: bridge, ensureConnected: bridge, subscribe: bridge, closeSession: bridge }
    const root = mountApp(ChatCodePanel)
    openCodePanel({ pname: 'p1_todo', title: 'Todo' })
    await flush(3)
    expect(root.querySelector('[data-testid="chat-code-failure"]')?.textContent).toBe('手机端可查看和编辑文件，运行项目请使用桌面客户端。')
    expect(root.querySelector('[data-testid="terminal-panel"]')).toBeNull()
    expect(bridge).not.toHaveBeenCalled()
    delete (window as any).__QVX_BRIDGE_CLIENT__
  })

  it('shows "无法打开文件链接" with "知道了", which closes it', async () => {
    const root = mountApp(ChatCodePanel)
    linkNotice.visible = true
    await flush(2)
    const modal = document.querySelector('.qvx-modal') ?? root
    expect(modal.textContent).toContain('无法打开文件链接')
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent === '知道了')!
    button.click()
    await flush(2)
    expect(linkNotice.visible).toBe(false)
  })
})

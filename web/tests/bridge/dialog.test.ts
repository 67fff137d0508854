// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { h, nextTick } from 'vue'
import LocalAgentConnection from '../../src/chat/screen/LocalAgentConnection.vue'
import { mountApp, unmountApp, useMountedApp } from '../support/mountedApp'

const userAgent = navigator.userAgent

useMountedApp(() => {
  Object.defineProperty(navigator, 'userAgent', { value: userAgent, configurable: true })
})

async function mount(props: Record<string, boolean>, options: { mobile?: boolean } = {}) {
  if (options.mobile) {
    Object.defineProperty(navigator, 'userAgent', { value: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', configurable: true })
  }
  const cancels: number[] = []
  const root = mountApp({ render: () => h(LocalAgentConnection, { ...props, onCancel: () => cancels.push(1) }) })
  await nextTick()
  const dialog = root.querySelector('dialog')!
  const text = (selector: string) => dialog.querySelector(selector)?.textContent?.trim()
  const buttons = () => [...dialog.querySelectorAll('footer button, footer a')].map((element) => element.textContent?.trim())
  return { dialog, cancels, text, buttons }
}

describe('LocalAgentConnection', () => {
  it.each([
    [{}, '打开桌面客户端，连接后会自动发送本次消息。'],
    [{ resume: true }, '打开桌面客户端，连接后会自动继续本次工具调用。'],
  ])('asks to open the desktop client (%o)', async (props, description) => {
    const { dialog, text, buttons } = await mount(props)
    expect(dialog.open).toBe(true)
    expect(text('h2')).toBe('连接桌面客户端')
    expect(text('.qvx-local-agent-description')).toBe(description)
    expect(text('[role=status]')).toBe('等待客户端连接')
    expect(buttons()).toEqual(['取消', '打开客户端'])
    const link = dialog.querySelector('footer a')!
    expect(link.getAttribute('href')).toBe('quorvane://bridge/open')
    expect(link.hasAttribute('autofocus')).toBe(true)
  })

  it.each([
    [false, '正在连接 Chrome，请稍候…'],
    [true, '尚未连接 Chrome，正在自动重试…'],
  ])('shows the Chrome variant (retrying %s)', async (retrying, status) => {
    const { text, buttons, dialog } = await mount({ chrome: true, retrying })
    expect(text('h2')).toBe('正在连接 Chrome')
    expect(text('.qvx-local-agent-description')).toBe(
      '请点击“打开调试页面”，在 Chrome 中开启远程调试并允许连接请求。连接成功后会自动继续本次操作。',
    )
    expect(text('[role=status]')).toBe(status)
    expect(buttons()).toEqual(['取消', '打开调试页面'])
    expect(dialog.querySelector('a[href]')).toBeNull()
  })

  it('shows only the mobile text and "知道了" on a phone', async () => {
    const { text, buttons, dialog } = await mount({}, { mobile: true })
    expect(text('.qvx-local-agent-description')).toBe('请在电脑上打开桌面客户端后使用本地执行，或切换到云端执行。')
    expect(buttons()).toEqual(['知道了'])
    expect(dialog.querySelector('[role=status]')).toBeNull()
  })

  it('emits cancel from the close button and the Escape key', async () => {
    const { dialog, cancels } = await mount({})
    const close = dialog.querySelector<HTMLButtonElement>('button[aria-label="关闭"]')!
    close.click()
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    expect(cancels).toHaveLength(2)
  })

  it('closes the dialog when unmounted', async () => {
    const { dialog } = await mount({})
    unmountApp()
    expect(dialog.open).toBe(false)
  })
})

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { h } from 'vue'
import AgentChromeControl from '../../src/extensions/AgentChromeControl.vue'
import McpConfigDialog from '../../src/extensions/McpConfigDialog.vue'
import { configurationRequest, requestMcpConfiguration } from '../../src/extensions/configDialog'
import { serverFields } from '../../src/extensions/configForm'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp(() => {
  configurationRequest.value?.cancel()
})

function input(selector: string, value: string) {
  const element = document.querySelector<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>(selector)!
  element.value = value
  element.dispatchEvent(new Event(element.tagName === 'SELECT' ? 'change' : 'input'))
}

describe('the configuration dialog', () => {
  it('shows the SSH secret as a password or a key text area, and saves the checked values', async () => {
    mountApp({ render: () => h(McpConfigDialog) })
    const result = requestMcpConfiguration('SSH', serverFields({ command: 'npx local-mcp/ssh' }), {})
    await flush(2)
    const auth = () => document.querySelector('[data-field="auth"] input, [data-field="auth"] textarea') as HTMLInputElement | null
    expect(auth()?.getAttribute('type')).toBe('password')
    expect(auth()?.placeholder).toBe('输入 SSH 密码')
    input('[data-field="auth_type"] select', 'key_pair')
    await flush(2)
    expect(auth()?.tagName).toBe('TEXTAREA')
    expect(auth()?.placeholder).toBe('粘贴 OpenSSH 或 PuTTY 私钥内容')
    input('[data-field="auth_type"] select', 'agent')
    await flush(2)
    expect(auth()).toBeNull()

    ;(document.querySelector('[data-action="save-config"]') as HTMLButtonElement).click()
    await flush(2)
    expect(document.querySelector('[data-field="connection"] [role="alert"]')?.textContent).toBe('此项为必填项')
    input('[data-field="connection"] input', 'root@server:22')
    ;(document.querySelector('[data-action="save-config"]') as HTMLButtonElement).click()
    expect(await result).toEqual({ connection: 'root@server:22', auth_type: 'agent', dangerousCommands: '' })
    await flush(1)
    expect(document.querySelector('[data-testid="mcp-config-dialog"]')).toBeNull()
  })
})

describe('the Chrome switch', () => {
  function mount(props: Record<string, unknown>) {
    const changes: unknown[][] = []
    let connects = 0
    mountApp({
      render: () =>
        h(AgentChromeControl, {
          checked: false,
          ensureWorkspace: async () => true,
          connect: async () => (connects++, true),
          onChange: (...args: unknown[]) => changes.push(args),
          ...props,
        }),
    })
    return { changes, connects: () => connects }
  }
  const toggle = () => (document.querySelector('[data-action="chrome-control"]') as HTMLButtonElement).click()

  it('turns off at once', async () => {
    const { changes } = mount({ checked: true, confirmed: true })
    toggle()
    await flush(2)
    expect(changes).toEqual([[false, true]])
  })

  it.each([
    [false, '点击“打开调试页面”开启远程调试，并允许 Chrome 的连接请求（chrome://inspect/#remote-debugging）。'],
    [true, '点击“打开调试页面”开启远程调试，并允许浏览器的连接请求。Windows 以默认浏览器为主，支持 Chrome 与 Edge（edge://inspect/#remote-debugging）。'],
  ])('shows the notice before the first use (Windows %s)', async (windows, hint) => {
    const { changes } = mount({ windows })
    toggle()
    await flush(2)
    const notice = document.querySelector('.qvx-modal')!.textContent!
    expect(notice).toContain('开启 Chrome 控制')
    expect(notice).toContain('开启后会加入 Chrome 浏览器工具，很消耗 token 和对话次数。建议仅在需要操作网页时开启。')
    expect(notice).toContain('请安装或更新至最新版 Google Chrome，最低支持 Chrome 144。')
    expect(notice).toContain(hint)
    expect(notice).toContain('打开调试页面')
    expect(changes).toEqual([])
  })

  it('does nothing without the agent workspace', async () => {
    const { changes, connects } = mount({ ensureWorkspace: async () => false })
    toggle()
    await flush(2)
    expect([changes, connects(), document.querySelector('.qvx-modal')]).toEqual([[], 0, null])
  })
})

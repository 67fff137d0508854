// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { h, nextTick } from 'vue'
import AgentWorkspaceBar from '../../src/workspace/AgentWorkspaceBar.vue'
import { mountApp, unmountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()

function mount(props: Record<string, unknown>) {
  const events: unknown[][] = []
  mountApp({
    render: () =>
      h(AgentWorkspaceBar, {
        environment: 'local',
        mobile: false,
        ...props,
        onChoose: () => events.push(['choose']),
        onConnect: () => events.push(['connect']),
        onEnvironment: (value: string) => events.push(['environment', value]),
      }),
  })
  return { events, find: (selector: string) => document.querySelector<HTMLElement>(selector) }
}

describe('AgentWorkspaceBar', () => {
  it.each([
    { props: { directory: '/home/u/projects/demo' }, label: 'demo' },
    { props: { directory: '/home/u/projects/demo/' }, label: 'demo' },
    { props: { directory: '/' }, label: '/' },
    { props: {}, label: '选择工作目录' },
    { props: { directory: '/home/u/x', picking: true }, label: '正在选择…' },
  ])('directory button shows $label', ({ props, label }) => {
    const { find } = mount(props)
    const button = find('[data-action="choose-directory"]')!
    expect(button.textContent!.trim()).toBe(label)
    // The icon is the page's own drawing, not a character that needs an emoji font.
    expect(button.querySelector('svg[data-icon="folder"]')).not.toBeNull()
  })

  it('a chat with messages and a directory shows it read-only', () => {
    const { find, events } = mount({ directory: '/a/b', locked: true })
    const button = find('[data-action="choose-directory"]') as HTMLButtonElement
    expect(button.disabled).toBe(true)
    expect(button.getAttribute('aria-readonly')).toBe('true')
    button.click()
    expect(events).toEqual([])
  })

  it.each([
    { environment: 'local', connected: false, link: true, directory: true },
    { environment: 'local', connected: true, link: false, directory: true },
    { environment: 'cloud', connected: false, link: false, directory: false },
  ])('$environment, connected $connected', ({ environment, connected, link, directory }) => {
    const { find, events } = mount({ environment, connected })
    expect(find('[data-action="connect"]') !== null).toBe(link)
    expect(find('[data-action="choose-directory"]') !== null).toBe(directory)
    if (link) {
      const anchor = find('[data-action="connect"]') as HTMLAnchorElement
      expect(anchor.getAttribute('href')).toBe('quorvane://bridge/open')
      expect(anchor.textContent).toBe('打开客户端')
      anchor.addEventListener('click', (event) => event.preventDefault())
      anchor.click()
      expect(events).toEqual([['connect']])
    }
  })

  it('switching the place emits it; on a phone local execution shows the notice instead', async () => {
    const desktop = mount({ environment: 'cloud' })
    desktop.find('[data-environment="local"]')!.click()
    expect(desktop.events).toEqual([['environment', 'local']])
    unmountApp()
    document.body.replaceChildren()
    const phone = mount({ environment: 'cloud', mobile: true })
    phone.find('[data-environment="local"]')!.click()
    await nextTick()
    expect(phone.events).toEqual([])
    const notice = document.querySelector('.qvx-modal')!
    expect(notice.querySelector('h2')!.textContent).toBe('本地执行')
    expect(notice.textContent).toContain('请在电脑上打开桌面客户端后使用本地执行，或切换到云端执行。')
    ;[...notice.querySelectorAll('button')].find((button) => button.textContent === '知道了')!.click()
    await nextTick()
    expect(document.querySelector('.qvx-modal')).toBeNull()
  })
})

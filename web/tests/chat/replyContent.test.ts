// @vitest-environment jsdom
import { createApp, nextTick } from 'vue'
import { afterEach, describe, expect, it, vi } from 'vitest'
import ReplyContent from '../../src/chat/screen/ReplyContent.vue'
import { renderMarkdown } from '../../src/chat/markdown'

function mount(text: string) {
  const host = document.createElement('div')
  document.body.append(host)
  const app = createApp(ReplyContent, { text })
  app.mount(host)
  return { host, unmount: () => (app.unmount(), host.remove()) }
}

afterEach(() => {
  delete (window as { __qvxInjected?: unknown }).__qvxInjected
})

describe('reply rendering is inert', () => {
  // Each reply carries markup that would run or load something if it were rendered as HTML.
  it.each([
    ['an img with onerror in text', 'Look: <img src=x onerror="window.__qvxInjected=1"> here'],
    ['a script element', '<script>window.__qvxInjected=1</script>'],
    ['an img inside a think block', '<ai-think>\n<img src=x onerror="window.__qvxInjected=1">\n</ai-think>'],
    ['an img inside an artifact title and body', '<boltArtifact title="<img src=x onerror=window.__qvxInjected=1>">\n<img src=x onerror="window.__qvxInjected=1">\n</boltArtifact>'],
    ['an img inside an incomplete tool block', '<ai-tool-result>\n<img src=x onerror="window.__qvxInjected=1">'],
    ['an svg with onload', '<svg onload="window.__qvxInjected=1"></svg>'],
    ['a javascript: link', '[click](javascript:window.__qvxInjected=1)'],
    ['an iframe', '<iframe src="javascript:window.__qvxInjected=1"></iframe>'],
  ])('%s', async (_name, text) => {
    const { host, unmount } = mount(text)
    await nextTick()
    expect(host.querySelector('img, script, svg, iframe, [onerror], [onload]')).toBeNull()
    expect([...host.querySelectorAll('a')].every((a) => /^https?:|^mailto:/.test(a.getAttribute('href') ?? ''))).toBe(true)
    expect((window as { __qvxInjected?: unknown }).__qvxInjected).toBeUndefined()
    unmount()
  })

  it('the text of the markup is shown as text', async () => {
    const { host, unmount } = mount('Look: <img src=x onerror="alert(1)">')
    await nextTick()
    expect(host.textContent).toContain('<img src=x onerror="alert(1)">')
    unmount()
  })

  it('a link click never navigates the page; http links go to the system browser', async () => {
    const open = vi.fn()
    vi.stubGlobal('open', open)
    const { host, unmount } = mount('see [the docs](https://example.test/docs)')
    await nextTick()
    const anchor = host.querySelector('a')!
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    anchor.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    await Promise.resolve()
    await Promise.resolve()
    expect(open).toHaveBeenCalledWith('https://example.test/docs', '_blank', 'noopener,noreferrer')
    vi.unstubAllGlobals()
    unmount()
  })
})

describe('renderMarkdown', () => {
  it.each([
    ['**bold**', '<strong>bold</strong>'],
    ['```js\nconst a = 1\n```', '<span class="hljs-keyword">const</span>'],
    ['```nosuchlang\n<b>\n```', '&lt;b&gt;'],
    ['a & b < c', 'a &amp; b &lt; c'],
    ['[x](data:text/html,hi)', '[x](data:text/html,hi)'],
  ])('%j contains %j', (text, html) => {
    expect(renderMarkdown(text)).toContain(html)
  })
})

// Markdown of chat replies: markdown-it with raw HTML off (every "<" of the model's text is
// escaped), code highlighted by highlight.js, and links kept to http(s) and mailto. The HTML it
// answers holds no script, handler or foreign markup; link clicks are handled by the view.
import MarkdownIt from 'markdown-it'
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import cpp from 'highlight.js/lib/languages/cpp'
import css from 'highlight.js/lib/languages/css'
import diff from 'highlight.js/lib/languages/diff'
import go from 'highlight.js/lib/languages/go'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import markdown from 'highlight.js/lib/languages/markdown'
import python from 'highlight.js/lib/languages/python'
import rust from 'highlight.js/lib/languages/rust'
import sql from 'highlight.js/lib/languages/sql'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'

const languages = { bash, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml }
for (const [name, language] of Object.entries(languages)) hljs.registerLanguage(name, language)
hljs.registerAliases(['sh', 'shell', 'zsh'], { languageName: 'bash' })
hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' })
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' })
hljs.registerAliases(['html', 'vue', 'svg'], { languageName: 'xml' })
hljs.registerAliases(['py'], { languageName: 'python' })
hljs.registerAliases(['c', 'h', 'hpp', 'cc'], { languageName: 'cpp' })
hljs.registerAliases(['yml'], { languageName: 'yaml' })

const kLinkSchemes = /^(https?:|mailto:)/i

let copyLabel: () => string = () => '复制'

/** The label of the code blocks' copy button (the page's translation of "复制"). */
export function setCopyLabel(label: () => string): void {
  copyLabel = label
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (char) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[char]!)
}

const md: MarkdownIt = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: true,
  highlight(code, lang) {
    const name = lang.trim().split(/\s+/)[0]?.toLowerCase() ?? ''
    const body = name && hljs.getLanguage(name) ? hljs.highlight(code, { language: name, ignoreIllegals: true }).value : escapeHtml(code)
    const label = name ? `<span class="qvx-code-lang">${escapeHtml(name)}</span>` : ''
    return `<pre class="qvx-code">${label}<button type="button" class="qvx-code-copy" data-copy-code>${escapeHtml(copyLabel())}</button><code class="hljs">${body}</code></pre>`
  },
})

/**
 * A link that names a file: a "file:" URL, a drive path or a path without a scheme (not "//"
 * or "#"). The view opens it in the workspace panel; the page never navigates to it.
 */
export function isFileLinkTarget(url: string): boolean {
  const text = url.trim()
  if (/^file:/i.test(text) || /^[a-z]:[\\/]/i.test(text)) return true
  if (text === '' || /^[a-z][a-z0-9+.-]*:/i.test(text) || /^[\\/]{2}/.test(text) || text.startsWith('#')) return false
  return true
}

// Web, mail and file links; anything else (javascript:, data:, vbscript:) stays text.
md.validateLink = (url: string) => kLinkSchemes.test(url.trim()) || isFileLinkTarget(url)

const defaultLinkOpen = md.renderer.rules.link_open ?? ((tokens, index, options, _env, self) => self.renderToken(tokens, index, options))
md.renderer.rules.link_open = (tokens, index, options, env, self) => {
  const token = tokens[index]!
  token.attrSet('rel', 'noopener noreferrer')
  token.attrSet('data-external-link', '')
  return defaultLinkOpen(tokens, index, options, env, self)
}

/** The HTML of a markdown text; safe to insert: raw HTML of the text is escaped. */
export function renderMarkdown(text: string): string {
  return md.render(text)
}

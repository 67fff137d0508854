// The page's components that show code, and the chat's live panel, each mounted on its own with
// what it needs to draw, in the language the address names (?lang=zh-CN or en-US). The MCP
// editor is loaded for its styles only and its field drawn in its step with their classes:
// mounting it needs the router and the service.
import '../../../src/english'
import { createApp, defineComponent, h } from 'vue'
import AgentInteraction from '../../../src/chat/screen/AgentInteraction.vue'
import LivePanel from '../../../src/chat/screen/LivePanel.vue'
import ReplyContent from '../../../src/chat/screen/ReplyContent.vue'
import ToolPermission from '../../../src/chat/screen/ToolPermission.vue'
import McpEditor from '../../../src/extensions/McpEditor.vue'
import { setLanguage } from '../../../src/shared/appSetting'
import CodeEditor from '../../../src/workspace/CodeEditor.vue'
import PreviewPanel from '../../../src/workspace/preview/PreviewPanel.vue'
import { createXtermEmulator } from '../../../src/workspace/terminals/emulator'
import TerminalPanel from '../../../src/workspace/terminals/TerminalPanel.vue'

void [AgentInteraction, McpEditor, TerminalPanel]

const language = new URLSearchParams(location.search).get('lang') === 'en-US' ? 'en-US' : 'zh-CN'
setLanguage(language)
document.documentElement.lang = language === 'en-US' ? 'en' : 'zh-cmn-Hans'

const reply = ['Code:', '', '```js', 'const greeting = (name) => `Hello, ${name}`', '```', '', 'and `inline` code.', '', '<ai-tool-result>{"ok": true}</ai-tool-result>'].join('\n')
const tab = {
  id: 'a',
  name: 'a.js',
  path: '/p/a.js',
  displayName: 'a.js',
  content: 'const a = 1\n',
  language: 'javascript',
  active: true,
  modified: false,
  savedContent: 'const a = 1\n',
  preview: null,
  outsideWorkspace: false,
}
const request = {
  id: 'call-1',
  sessionId: 's',
  name: 'bash_exec',
  scope: 'bash_exec',
  label: 'Bash',
  args: { command: 'ls -la' },
  workspace: '/p',
  externalPath: '/etc/hosts',
  deadline: Date.now() + 600_000,
}

const place = (name: string, content: () => unknown) => h('section', { 'data-place': name, style: 'margin: 8px 0' }, [content()])

const Harness = defineComponent(() => () =>
  h('div', [
    place('chat', () => h(ReplyContent, { text: reply })),
    place('editor', () => h('div', { style: 'height: 80px' }, [h(CodeEditor, { tab, readOnly: false, dark: false })])),
    place('tool', () => h(ToolPermission, { request })),
    place('preview-empty', () => h('div', { style: 'height: 200px' }, [h(PreviewPanel, { port: undefined })])),
    place('preview', () => h('div', { style: 'height: 120px' }, [h(PreviewPanel, { port: { port: 5174, url: 'http://localhost:5174' } })])),
    place('mcp', () => h('div', { class: 'qvx-mcp-step' }, [h('textarea', { class: 'qvx-mcp-input', rows: 2 }, '{"command": "npx"}')])),
    place('terminal', () => h('div', { id: 'terminal', style: 'width: 480px; height: 80px; overflow: hidden' })),
    place('live', () => h(LivePanel)),
  ]),
)

createApp(Harness).mount('#app')
const terminal = createXtermEmulator()
terminal.open(document.getElementById('terminal')!)
terminal.write('iiiiiiiiiiiiiiiiiiiiiiii\r\nMMMMMMMMMMMMMMMMMMMMMMMM')
Object.assign(window, { __lookReady: true })

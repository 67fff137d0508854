// @vitest-environment jsdom
// A turn that ends before its tool calls are reported leaves none of them running: a call that
// waited for approval reads "not run", any other "stopped", on screen and in the stored reply,
// also when the page went away mid-turn and the chat is opened again.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick } from 'vue'
import { useConversation } from '../../src/chat/conversation'
import type { ChatMessageRecord } from '../../src/chat/records'
import ReplyContent from '../../src/chat/screen/ReplyContent.vue'
import { settleToolCalls } from '../../src/chat/toolCalls'
import { approvalRequests, askApproval, setPermissionStore } from '../../src/runtime/approvals'
import type { ChatSendOptions } from '../../src/service/chatStream'
import { MessageWriteThrottle } from '../../src/storage/throttle'
import { setLanguage } from '../../src/shared/appSetting'
import { copy, memoryStore } from '../support/memoryStore'

const notice = (call: string, status: string, name = 'write_file') =>
  `\n<ai-tool-call>\n${JSON.stringify({ status, options: { mcp: { name, call_id: call, session_id: 's' } } })}\n</ai-tool-call>\n`
const statuses = (text: string) =>
  [...text.matchAll(/<ai-tool-call>\n(.*)\n/g)].map((match) => (JSON.parse(match[1]!) as { status: string }).status)

describe('settleToolCalls', () => {
  it.each([
    ['a call waiting for approval', notice('c1', 'running'), ['c1'], ['not_run']],
    ['a call that ran', notice('c1', 'running'), [], ['stopped']],
    ['reported calls stay', notice('c1', 'completed') + notice('c2', 'failed'), ['c1'], ['completed', 'failed']],
    ['one of each', 'text' + notice('c1', 'completed') + notice('c2', 'running') + notice('c3', 'running'), ['c3'], ['completed', 'stopped', 'not_run']],
  ])('%s', (_name, text, waiting, expected) => {
    const settled = settleToolCalls(text, waiting)
    expect(statuses(settled)).toEqual(expected)
    expect(settled.replace(/\{.*\}/g, '')).toBe(text.replace(/\{.*\}/g, ''))
  })

  it.each([
    ['no notice', 'plain text'],
    ['a malformed notice', '<ai-tool-call>\n{broken\n</ai-tool-call>'],
  ])('leaves %s as written', (_name, text) => {
    expect(settleToolCalls(text, [])).toBe(text)
  })

  it('ends a notice the reply was cut in, before its closing tag', () => {
    const cut = '<ai-tool-call>\n' + JSON.stringify({ status: 'running', options: { mcp: { name: 'bash_exec', call_id: 'c9' } } })
    expect(JSON.parse(settleToolCalls(cut, []).split('\n')[1]!).status).toBe('stopped')
  })
})


async function until(check: () => boolean): Promise<void> {
  for (let round = 0; round < 500 && !check(); round++) await new Promise((resolve) => setTimeout(resolve, 0))
  expect(check()).toBe(true)
}

afterEach(() => {
  setPermissionStore(undefined)
  setLanguage('system')
})

describe('a turn that ends while a tool call waits', () => {
  // The service's reply names two calls; the relay asks approval for the second one (the first
  // runs without asking) and the turn ends before any result.
  function waitingTurn() {
    const memory = memoryStore()
    setPermissionStore({ get: async (id) => memory.sessions.get(id) as Record<string, unknown> | undefined, save: async () => undefined })
    const send = async (context: unknown, options: ChatSendOptions) => {
      const session = (context as { session_id: string }).session_id
      options.onLine(JSON.stringify({ d: 'Writing.' + notice('run-1', 'running', 'bash_exec') + notice('ask-2', 'running') }))
      await askApproval({ id: 'ask-2', sessionId: session, name: 'write_file', scope: 'write_file', label: 'write_file', args: {}, workspace: '/w' }, options.signal)
      return ''
    }
    const throttle = new MessageWriteThrottle({ write: (m) => memory.store.setMessage(m), add: (m) => memory.store.addMessage(m) })
    return { memory, chat: useConversation({ storage: memory.store, send, throttle }), throttle }
  }

  it('ends the waiting call "not run" and the other "stopped" when the user stops it, and stores them so', async () => {
    const { memory, chat } = waitingTurn()
    const turn = chat.sendTurn('write it')
    await until(() => approvalRequests.length === 1)
    chat.stop()
    await turn
    const answer = chat.messages.value[1]!
    expect([answer.stopped, answer.is_loading, statuses(answer.text)]).toEqual([true, false, ['stopped', 'not_run']])
    const stored = memory.messages.get(answer.id) as ChatMessageRecord
    expect([stored.stopped, statuses(stored.text), stored.waiting_calls]).toEqual([true, ['stopped', 'not_run'], undefined])
    expect(approvalRequests.length).toBe(0)
  })

  it('ends them so when the page went away while the approval waited and the chat is opened again', async () => {
    const { memory, chat, throttle } = waitingTurn()
    void chat.sendTurn('write it')
    await until(() => approvalRequests.length === 1)
    await throttle.flush()
    // What the page that went away left in storage: the reply loading, the call waiting.
    const left = copy(memory.messages.get(chat.messages.value[1]!.id)) as ChatMessageRecord
    expect([left.is_loading, left.waiting_calls, statuses(left.text)]).toEqual([true, ['ask-2'], ['running', 'running']])

    const memoryAfter = memoryStore()
    for (const record of memory.sessions.values()) await memoryAfter.store.addSession(copy(record) as never)
    for (const record of memory.messages.values()) await memoryAfter.store.addMessage(copy(record))
    // The page loaded anew: a module instance that streams no reply.
    vi.resetModules()
    const reloaded = await import('../../src/chat/conversation')
    const again = reloaded.useConversation({ storage: memoryAfter.store })
    await again.open(left.session_id)
    const shown = again.messages.value[1]!
    expect([shown.stopped, shown.is_loading, statuses(shown.text)]).toEqual([true, false, ['stopped', 'not_run']])
    await until(() => statuses(String(memoryAfter.messages.get(left.id)?.text)).join() === 'stopped,not_run')
    expect(memoryAfter.messages.get(left.id)).toMatchObject({ is_loading: false, stopped: true })
    expect(memoryAfter.messages.get(left.id)?.waiting_calls).toBeUndefined()
    chat.stop()
  })

  it('ends the running calls of a reply stored ended before, when it is opened', async () => {
    const memory = memoryStore()
    await memory.store.addSession({ id: 's', title: 't', time: '' })
    await memory.store.addMessage({ id: 'm1', session_id: 's', text: 'x' + notice('c1', 'running'), time: '', utime: 0, inversion: false, is_loading: false, stopped: true })
    await memory.store.addMessage({ id: 'm2', session_id: 's', text: 'y' + notice('c2', 'running'), time: '', utime: 0, inversion: false, is_loading: false })
    const chat = useConversation({ storage: memory.store })
    await chat.open('s')
    // Only a reply that did not end well: a finished one shows what the service sent.
    expect(chat.messages.value.map((m) => statuses(m.text))).toEqual([['stopped'], ['running']])
    await until(() => statuses(String(memory.messages.get('m1')?.text))[0] === 'stopped')
  })
})

describe('the tool card of a call that ended without a report', () => {
  it.each([
    ['zh-CN', 'not_run', '未执行'],
    ['zh-CN', 'stopped', '已停止'],
    ['en-US', 'not_run', 'Not run'],
    ['en-US', 'stopped', 'Stopped'],
  ] as const)('reads in %s for %s: %s', async (language, status, shown) => {
    setLanguage(language)
    const root = document.createElement('div')
    document.body.append(root)
    const app = createApp({ render: () => h(ReplyContent, { text: notice('c1', status), loading: false }) })
    app.mount(root)
    await nextTick()
    expect(root.querySelector('.qvx-tool-status')?.textContent).toBe(shown)
    expect(root.textContent).not.toMatch(/执行中|Running/)
    app.unmount()
    root.remove()
  })
})

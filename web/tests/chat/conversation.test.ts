import { describe, expect, it, vi } from 'vitest'
import { historyOf, replyText, useConversation, type ChatDependencies } from '../../src/chat/conversation'
import type { ChatMessageRecord, ChatRecordStore } from '../../src/chat/records'
import type { ChatSendOptions } from '../../src/service/chatStream'
import { MessageWriteThrottle } from '../../src/storage/throttle'
import { memoryStore } from '../support/memoryStore'

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('replyText', () => {
  it.each([
    ['{"d":"abc"}', 'abc'],
    ['{"d":""}', ''],
    ['{"d":5}', undefined],
    ['{"code":401}', undefined],
    ['[DONE]', undefined],
    ['"text"', undefined],
    ['{broken', undefined],
  ])('%s → %j', (line, text) => {
    expect(replyText(line)).toBe(text)
  })
})

describe('a chat turn', () => {
  it('drops a second send made while the first is still being prepared', async () => {
    const memory = memoryStore()
    let sends = 0
    const send = async (_context: unknown, options: ChatSendOptions) => {
      sends += 1
      options.onLine(JSON.stringify({ d: 'ok' }))
      return ''
    }
    const throttle = new MessageWriteThrottle({ write: (m) => memory.store.setMessage(m), add: (m) => memory.store.addMessage(m) })
    const chat = useConversation({ storage: memory.store, send, throttle })
    const first = chat.sendTurn('one')
    expect(await chat.sendTurn('two')).toBe(false)
    expect(await first).toBe(true)
    expect(sends).toBe(1)
    expect(chat.messages.value.map((m) => m.text)).toEqual(['one', 'ok'])
  })

  it('creates the session, streams the reply into the assistant message and stores both', async () => {
    const memory = memoryStore()
    const contexts: unknown[] = []
    const send = async (context: unknown, options: ChatSendOptions) => {
      contexts.push(context)
      for (const d of ['He', 'Hello', 'Hello!']) options.onLine(JSON.stringify({ d }))
      options.onLine('[DONE]')
      return ''
    }
    const throttle = new MessageWriteThrottle({ write: (m) => memory.store.setMessage(m), add: (m) => memory.store.addMessage(m) })
    const chat = useConversation({ storage: memory.store, send, throttle })
    expect(await chat.sendTurn('  What time is it?  ', { model: 'm1' })).toBe(true)
    await settle()
    const [session] = [...memory.sessions.values()]
    expect(session!.title).toBe('What time is it?')
    const stored = await memory.store.getMessages(session!.id)
    expect(stored.map((m) => [m.inversion, m.text, m.is_loading])).toEqual([
      [true, 'What time is it?', false],
      [false, 'Hello!', false],
    ])
    expect(stored[1]!.parent_message_id).toBe(stored[0]!.id)
    expect(contexts[0]).toMatchObject({ session_id: session!.id, model: 'm1', prompt: 'What time is it?', messages: [{ role: 'user', content: 'What time is it?' }] })
  })

  it('a failure marks the reply as an error with the failure text; a stop keeps the partial text without error', async () => {
    const memory = memoryStore()
    const failing = useConversation({ storage: memory.store, send: async () => Promise.reject(new Error('网络错误')) })
    await failing.sendTurn('hi')
    await settle()
    const answer = failing.messages.value[1]!
    expect([answer.is_error, answer.text, answer.is_loading, failing.failure.value]).toEqual([true, '网络错误', false, '网络错误'])

    const stopped = useConversation({
      storage: memory.store,
      send: (_context, options) =>
        new Promise((_resolve, reject) => {
          options.onLine('{"d":"part"}')
          options.signal!.addEventListener('abort', () => reject(new Error('请求已取消')))
        }),
    })
    const turn = stopped.sendTurn('hi')
    await settle()
    stopped.stop()
    await turn
    const partial = stopped.messages.value[1]!
    expect([partial.is_error, partial.text, partial.is_loading, partial.stopped]).toEqual([false, 'part', false, true])
    // The mark is kept with the message; a reply that ends by itself has none.
    expect((await memory.store.getMessages(partial.session_id)).find((message) => message.id === partial.id)?.stopped).toBe(true)
    expect(answer.stopped).toBeUndefined()
  })

  it('reset (another account, or signed out) stops the running turn and empties the screen', async () => {
    const memory = memoryStore()
    const chat = useConversation({
      storage: memory.store,
      send: (_context, options) =>
        new Promise((_resolve, reject) => {
          options.onLine('{"d":"part"}')
          options.signal!.addEventListener('abort', () => reject(new Error('请求已取消')))
        }),
    })
    const turn = chat.sendTurn('private question')
    await settle()
    chat.reset()
    expect([chat.sessions.value, chat.activeId.value, chat.messages.value, chat.failure.value]).toEqual([[], undefined, [], ''])
    await turn
    expect(chat.running.value).toBeUndefined()
    // The stopped turn still stored its own messages, and nothing reached the new screen.
    expect(chat.messages.value).toEqual([])
    expect([...memory.messages.values()].map((m) => m.text)).toEqual(['private question', 'part'])
  })

  it('a failed save is reported and the turn goes on: the reply still streams and ends', async () => {
    const memory = memoryStore()
    const reported: string[] = []
    const refuse = async () => Promise.reject(new Error('磁盘已满'))
    const storage: ChatRecordStore = { ...memory.store, addSession: refuse, addMessage: refuse, setMessage: refuse }
    const chat = useConversation({
      storage,
      onSaveError: (error) => reported.push((error as Error).message),
      send: async (_context, options) => {
        for (const d of ['He', 'Hello']) options.onLine(JSON.stringify({ d }))
        return ''
      },
    })
    expect(await chat.sendTurn('hi')).toBe(true)
    await settle()
    const answer = chat.messages.value[1]!
    expect([answer.text, answer.is_loading, answer.is_error, chat.failure.value]).toEqual(['Hello', false, false, ''])
    expect(chat.sessions.value.map((s) => s.title)).toEqual(['hi'])
    // The session, the question, the answer, then at least the answer's final write.
    expect(reported.length).toBeGreaterThanOrEqual(4)
    expect(new Set(reported)).toEqual(new Set(['磁盘已满']))
  })

  it('a local turn waits for the desktop client and is dropped when it does not come', async () => {
    const memory = memoryStore()
    let sent = 0
    const chat = useConversation({
      storage: memory.store,
      send: async () => (sent++, ''),
      ensureLocalAgentConnected: async () => false,
    })
    expect(await chat.sendTurn('run ls', { agentEnvironment: 'local' })).toBe(false)
    expect(await chat.sendTurn('think', { agentEnvironment: 'cloud' })).toBe(true)
    expect(sent).toBe(1)
  })

  it('the history sent with a turn leaves out loading and failed messages', () => {
    const m = (text: string, inversion: boolean, extra: Partial<ChatMessageRecord> = {}) =>
      ({ id: text, session_id: 's', text, time: '', utime: 0, inversion, ...extra }) as ChatMessageRecord
    expect(historyOf([m('q', true), m('a', false), m('bad', false, { is_error: true }), m('half', false, { is_loading: true })])).toEqual([
      { role: 'user', content: 'q' },
      { role: 'assistant', content: 'a' },
    ])
  })
})

describe('a chat turn with a tool-call relay', () => {
  function relayLog(options: { closeError?: string; prepareError?: string } = {}) {
    const log: string[] = []
    const factory = (context: Record<string, unknown>, signal: AbortSignal) => {
      const controller = new AbortController()
      signal.addEventListener('abort', () => controller.abort())
      log.push(`built:${String(context.prompt)}`)
      return {
        executionSignal: controller.signal,
        async prepare() {
          log.push('prepare')
          if (options.prepareError) throw new Error(options.prepareError)
          context.system_message = 'prepared'
        },
        receive: (line: string) => void log.push(`line:${line}`),
        async close() {
          log.push('close')
          if (options.closeError) throw new Error(options.closeError)
        },
      }
    }
    return { log, factory }
  }

  it.each<[string, { closeError?: string; prepareError?: string }, string[], boolean, string]>([
    ['prepare, send with the relay signal, every line, close', {}, ['built:go', 'prepare', 'send:prepared', 'line:{"d":"x"}', 'line:[DONE]', 'close'], false, 'x'],
    ['a failed close replaces the outcome', { closeError: '本地工作区尚未连接' }, ['built:go', 'prepare', 'send:prepared', 'line:{"d":"x"}', 'line:[DONE]', 'close'], true, 'x'],
    ['a failed prepare sends nothing and still closes', { prepareError: '准备失败' }, ['built:go', 'prepare', 'close'], true, '准备失败'],
  ])('%s', async (_name, options, expected, failed, text) => {
    const memory = memoryStore()
    const { log, factory } = relayLog(options)
    const chat = useConversation({
      storage: memory.store,
      relay: factory,
      send: async (context, sendOptions) => {
        log.push(`send:${String((context as Record<string, unknown>).system_message)}`)
        expect(sendOptions.signal).not.toBeUndefined()
        sendOptions.onLine('{"d":"x"}')
        sendOptions.onLine('[DONE]')
        return ''
      },
    })
    await chat.sendTurn('go')
    expect(log).toEqual(expected)
    const answer = chat.messages.value[1]!
    expect([answer.is_error, answer.text]).toEqual([failed, text])
    if (options.closeError) expect(chat.failure.value).toBe(options.closeError)
  })
})

describe('a turn whose request cannot be built', () => {
  // The first turn's builder throws after the reply was added; the next turn builds normally.
  const failOnce = (text: string) => {
    let calls = 0
    return () => {
      calls += 1
      if (calls === 1) throw new Error(text)
    }
  }

  it.each<[string, (fail: () => void) => Partial<ChatDependencies>]>([
    ['the tool servers', (fail) => ({ toolServers: () => (fail(), []) })],
    [
      'the tool-call relay',
      (fail) => ({
        relay: () => {
          fail()
          return { executionSignal: new AbortController().signal, prepare: async () => {}, receive: () => {}, close: async () => {} }
        },
      }),
    ],
  ])('ends like a failed request when building %s throws, and the next turn runs', async (_name, builder) => {
    const memory = memoryStore()
    const contexts: Array<Record<string, any>> = []
    const chat = useConversation({
      storage: memory.store,
      ...builder(failOnce('工具服务器配置无效')),
      send: async (context, options) => {
        contexts.push(context as Record<string, any>)
        options.onLine('{"d":"ok"}')
        return ''
      },
    })
    expect(await chat.sendTurn('go')).toBe(true)
    await settle()
    const answer = chat.messages.value[1]!
    expect([answer.is_error, answer.text, answer.is_loading, answer.stopped]).toEqual([true, '工具服务器配置无效', false, undefined])
    expect([chat.failure.value, chat.running.value]).toEqual(['工具服务器配置无效', undefined])
    expect(memory.messages.get(answer.id)).toMatchObject({ is_error: true, text: '工具服务器配置无效', is_loading: false })
    // A chat screen mounted anew shows the stored, ended reply: no stream of this page owns it.
    const again = useConversation({ storage: memory.store })
    await again.open(answer.session_id)
    expect(again.messages.value.map((m) => [m.text, m.is_loading, m.stopped])).toEqual([
      ['go', false, undefined],
      ['工具服务器配置无效', false, undefined],
    ])

    expect(await chat.sendTurn('again')).toBe(true)
    expect(chat.messages.value.map((m) => [m.text, m.is_error])).toEqual([
      ['go', undefined],
      ['工具服务器配置无效', true],
      ['again', undefined],
      ['ok', false],
    ])
    expect([contexts.length, contexts[0]!.messages]).toEqual([1, [{ role: 'user', content: 'go' }, { role: 'user', content: 'again' }]])
  })
})

describe('the tool servers of a turn', () => {
  it.each([
    { name: 'a chat turn without chosen servers', environment: undefined, mcps: undefined, ids: [] },
    { name: 'a local agent turn: the built-in server last, the cloud plugin left out', environment: 'local' as const, mcps: [{ id: '55', type: 'plugin' }, { id: 'r', type: 'remote', url: 'https://x' }], ids: ['r', 'builtin-local-agent'] },
    { name: 'a cloud agent turn: no local servers', environment: 'cloud' as const, mcps: [{ id: 'l', type: 'local', command: 'srv' }, { id: 'r', type: 'remote', url: 'https://x' }], ids: ['r'] },
  ])('$name', async ({ environment, mcps, ids }) => {
    const memory = memoryStore()
    let sent: Record<string, any> | undefined
    const chat = useConversation({
      storage: memory.store,
      ensureLocalAgentConnected: async () => true,
      send: async (context) => {
        sent = context as Record<string, any>
        return ''
      },
    })
    if (mcps) await chat.createSession('New Chat', { mode: 'agent', mcps })
    await chat.sendTurn('go', { agentEnvironment: environment })
    expect(sent!.extensions.mcps.map((server: { id: string }) => server.id)).toEqual(ids)
  })
})

// The list reads of `store` answer only when released, with the list as it was when asked.
function heldListReads(store: ChatRecordStore) {
  const answers: Array<() => void> = []
  const held: ChatRecordStore = {
    ...store,
    getSessions: () => {
      const asked = store.getSessions()
      return new Promise((resolve) => answers.push(() => resolve(asked)))
    },
  }
  return { store: held, release: (index: number) => answers[index]!() }
}

// A send that streams `d` and then waits for `finish`, or for the stop.
function streamingSend() {
  const lines: Array<(d: string) => void> = []
  const ends: Array<() => void> = []
  const send = (_context: unknown, options: ChatSendOptions) =>
    new Promise<string>((resolve, reject) => {
      lines.push((d) => options.onLine(JSON.stringify({ d })))
      ends.push(() => resolve(''))
      options.signal!.addEventListener('abort', () => reject(new Error('请求已取消')))
    })
  return { send, line: (d: string) => lines.at(-1)!(d), finish: () => ends.at(-1)!() }
}

const session = (id: string, title: string, time: string) => ({ id, title, time, pinned_at: 0, folder: null })

describe('the session list read while the chat changes it', () => {
  it('a turn sent while the first read is answered keeps its conversation for the next turn', async () => {
    const memory = memoryStore()
    const reads = heldListReads(memory.store)
    const chat = useConversation({ storage: reads.store, send: async (_c, options) => (options.onLine('{"d":"ok"}'), '') })
    const load = chat.loadSessions()
    await chat.sendTurn('first turn')
    reads.release(0)
    await load
    expect(chat.sessions.value.map((s) => s.title)).toEqual(['first turn'])
    await chat.sendTurn('second turn')
    expect(memory.sessions.size).toBe(1)
    expect(chat.messages.value.map((m) => m.text)).toEqual(['first turn', 'ok', 'second turn', 'ok'])
  })

  it.each<[string, (chat: ReturnType<typeof useConversation>) => Promise<unknown>, string[]]>([
    ['a new conversation', (chat) => chat.createSession('made meanwhile'), ['made meanwhile', 'older', 'oldest']],
    ['a renamed conversation', (chat) => chat.updateSession(session('a', 'renamed', '2026-01-02 00:00:00')), ['renamed', 'oldest']],
    ['a deleted conversation', (chat) => chat.deleteSession('a'), ['oldest']],
  ])('%s made during a read stays as made', async (_name, change, titles) => {
    const memory = memoryStore()
    memory.sessions.set('a', session('a', 'older', '2026-01-02 00:00:00'))
    memory.sessions.set('b', session('b', 'oldest', '2026-01-01 00:00:00'))
    const reads = heldListReads(memory.store)
    const chat = useConversation({ storage: reads.store })
    const load = chat.loadSessions()
    await change(chat)
    reads.release(0)
    await load
    expect(chat.sessions.value.map((s) => s.title)).toEqual(titles)
  })

  it('an answer older than the shown list is dropped: a later read, or a reset of the screen', async () => {
    const memory = memoryStore()
    memory.sessions.set('a', session('a', 'first', '2026-01-01 00:00:00'))
    const reads = heldListReads(memory.store)
    const chat = useConversation({ storage: reads.store })
    const stale = chat.loadSessions()
    memory.sessions.set('b', session('b', 'stored by another tab', '2026-01-02 00:00:00'))
    const fresh = chat.loadSessions()
    reads.release(1)
    await fresh
    reads.release(0)
    await stale
    expect(chat.sessions.value.map((s) => s.id).sort()).toEqual(['a', 'b'])

    const beforeReset = chat.loadSessions()
    chat.reset()
    reads.release(2)
    await beforeReset
    expect(chat.sessions.value).toEqual([])
  })
})

describe('a stored reply left loading', () => {
  const stored = (id: string, text: string, extra: Partial<ChatMessageRecord> = {}): ChatMessageRecord => ({
    id,
    session_id: 's',
    text,
    time: '',
    utime: 1,
    inversion: false,
    is_loading: false,
    ...extra,
  })

  it.each([
    ['with the text that came', 'half a rep'],
    ['before any text came', ''],
  ])('is ended as an interrupted reply when no stream of this page owns it, %s', async (_name, text) => {
    const memory = memoryStore()
    memory.sessions.set('s', session('s', 'reloaded', '2026-01-01 00:00:00'))
    memory.messages.set('1-0', stored('1-0', 'question', { inversion: true }))
    memory.messages.set('1-1', stored('1-1', text, { is_loading: true }))
    memory.messages.set('2-2', stored('2-2', 'done'))
    const chat = useConversation({ storage: memory.store })
    await chat.open('s')
    await settle()
    const shown = chat.messages.value.map((m) => [m.text, m.is_loading, m.stopped, m.is_error])
    expect(shown).toEqual([
      ['question', false, undefined, undefined],
      [text, false, true, undefined],
      ['done', false, undefined, undefined],
    ])
    // Stored as ended: the next load shows it the same way without writing again.
    expect(memory.messages.get('1-1')).toMatchObject({ text, is_loading: false, stopped: true })
    expect(memory.messages.get('2-2')).toEqual(stored('2-2', 'done'))
  })

  it('a reply streamed without a pause keeps what was on screen one interval before the page died', async () => {
    vi.useFakeTimers()
    try {
      const memory = memoryStore()
      const stream = streamingSend()
      const throttle = new MessageWriteThrottle({ write: (m) => memory.store.setMessage(m), add: (m) => memory.store.addMessage(m) })
      const chat = useConversation({ storage: memory.store, send: stream.send, throttle })
      void chat.sendTurn('long question')
      await vi.advanceTimersByTimeAsync(0)
      const shown: Array<{ text: string; at: number }> = []
      let text = ''
      for (let line = 1; line <= 40; line += 1) {
        await vi.advanceTimersByTimeAsync(50)
        text += `line ${line}\n`
        stream.line(text)
        shown.push({ text, at: Date.now() })
      }
      // The page dies: none of its timers runs any more, and the page loaded anew has none of
      // its streams.
      const died = Date.now()
      vi.clearAllTimers()
      vi.resetModules()
      const reloaded = await import('../../src/chat/conversation')
      const after = reloaded.useConversation({ storage: memory.store })
      await after.open(chat.activeId.value)
      await vi.advanceTimersByTimeAsync(0)
      const reply = after.messages.value[1]!
      expect([reply.is_loading, reply.stopped]).toEqual([false, true])
      const seen = shown.filter((entry) => entry.at <= died - 200).at(-1)!.text
      expect(reply.text.startsWith(seen), reply.text).toBe(true)
      expect(memory.messages.get(reply.id)).toMatchObject({ text: reply.text, is_loading: false, stopped: true })
    } finally {
      vi.useRealTimers()
    }
  })

  it('a reply this page is streaming stays live when its conversation is opened again, also by a chat screen mounted anew', async () => {
    const memory = memoryStore()
    const stream = streamingSend()
    const throttle = new MessageWriteThrottle({ write: (m) => memory.store.setMessage(m), add: (m) => memory.store.addMessage(m) })
    const chat = useConversation({ storage: memory.store, send: stream.send, throttle })
    const turn = chat.sendTurn('long question')
    await settle()
    stream.line('partial')
    await settle()
    const id = chat.activeId.value!
    await chat.open(undefined)
    await chat.open(id)
    const again = useConversation({ storage: memory.store })
    await again.open(id)
    stream.line('partial and more')
    for (const screen of [chat, again]) {
      expect(screen.messages.value.map((m) => [m.text, m.is_loading, m.stopped])).toEqual([
        ['long question', false, undefined],
        ['partial and more', true, undefined],
      ])
    }
    stream.finish()
    await turn
    await settle()
    const answer = (await memory.store.getMessages(id))[1]!
    expect([answer.text, answer.is_loading, answer.stopped]).toEqual(['partial and more', false, undefined])
  })
})

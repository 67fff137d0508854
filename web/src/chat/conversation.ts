// The chat's state: the session list, the open session's messages, sending a turn with its
// streamed reply, and stopping it. Records go through the storage client's record interface;
// message updates through its write throttle.
import { reactive, ref, shallowRef, watch } from 'vue'
import { sendChatMessage } from '../service/chatStream'
import { buildToolServers, type ServerModel, type ToolServer } from '../runtime/toolServers'
import { errorMessage } from '../components/messages'
import { approvalRequests } from '../runtime/approvals'
import { createSessionId, cutTitle, sessionTime } from '../storage/ids'
import { MessageWriteThrottle, prepareNewMessage } from '../storage/throttle'
import {
  chatRecordStore,
  kNewChatTitle,
  reportStorageFailure,
  type ChatMessageRecord,
  type ChatRecordStore,
  type ChatSessionRecord,
} from './records'
import { settleToolCalls } from './toolCalls'

export type AgentEnvironment = 'cloud' | 'local'

export interface ChatTurnOptions {
  model?: string
  /** Agent view: where the agent's tools run. */
  agentEnvironment?: AgentEnvironment
  files?: ChatMessageRecord['files']
  /** The chosen model's catalogue entry: whether it takes plugins and MCP servers. */
  modelInfo?: ServerModel
}

/**
 * What a chat request does around its tool calls: built with the request context and the
 * request's abort signal; `prepare` runs before the request is sent (and may change the
 * context), the request is sent with `executionSignal`, every reply line goes to `receive`,
 * and `close` runs when the request ended; a failure of `close` replaces the outcome.
 */
export interface ChatRelay {
  readonly executionSignal: AbortSignal
  prepare(): Promise<void>
  receive(line: string): void
  close(): Promise<void>
}

export type ChatRelayFactory = (context: Record<string, unknown>, signal: AbortSignal, session: ChatSessionRecord) => ChatRelay

export interface ChatDependencies {
  /** The tool-call relay of each request; without one a request runs no tools on this side. */
  relay?: ChatRelayFactory
  storage?: ChatRecordStore
  send?: typeof sendChatMessage
  /** Message writes; by default the storage client's throttle over `storage`. */
  throttle?: MessageWriteThrottle
  /**
   * A failed save during a turn. The turn goes on (the reply stays on screen); by default the
   * storage client's banner shows the failure.
   */
  onSaveError?: (error: unknown) => void
  /** Answers whether a local turn may go on (the desktop client is connected). */
  ensureLocalAgentConnected?: () => Promise<boolean>
  /** The tool servers a turn of `session` offers (its extensions.mcps); none by default. */
  toolServers?: (session: ChatSessionRecord, options: ChatTurnOptions) => Record<string, unknown>[]
}

/** The JSON object of one reply line whose member d is the reply text so far, or undefined. */
export function replyText(line: string): string | undefined {
  try {
    const value: unknown = JSON.parse(line)
    const d = (value as { d?: unknown } | null)?.d
    return typeof d === 'string' ? d : undefined
  } catch {
    return undefined
  }
}

/** The history sent with a turn: the completed messages as {role, content}. */
export function historyOf(messages: ChatMessageRecord[]): Array<{ role: 'user' | 'assistant'; content: string }> {
  return messages
    .filter((message) => !message.is_loading && !message.is_error && message.text !== '')
    .map((message) => ({ role: message.inversion ? 'user' : 'assistant', content: message.text }))
}

/**
 * The replies this page is streaming now, by message id: a stored reply still marked loading
 * that is not here lost its stream (the page was reloaded or its process died mid-reply).
 * Page-wide, so that a chat screen mounted again while a turn runs finds that turn's reply.
 */
const liveReplies = new Map<string, ChatMessageRecord>()

/** A list change made on this page, applied to the shown list and to a read still in flight. */
type SessionChange = (list: ChatSessionRecord[]) => ChatSessionRecord[]

export function useConversation(deps: ChatDependencies = {}) {
  const storage = deps.storage ?? chatRecordStore
  const send = deps.send ?? sendChatMessage
  const onSaveError = deps.onSaveError ?? ((error: unknown) => reportStorageFailure(error))
  const throttle =
    deps.throttle ??
    new MessageWriteThrottle({
      write: (message) => storage.setMessage(message),
      add: (message) => storage.addMessage(message),
      onError: onSaveError,
    })
  const saved = (work: Promise<unknown>): Promise<void> => work.then(() => undefined, onSaveError)

  const sessions = ref<ChatSessionRecord[]>([])
  const activeId = ref<string | undefined>(undefined)
  const messages = ref<ChatMessageRecord[]>([])
  const loading = ref(false)
  const failure = ref('')
  const running = shallowRef<AbortController | undefined>(undefined)

  // A list read may be answered from before a change made here meanwhile (a turn's new session,
  // a rename, a deletion): the changes made since the read started are replayed over its answer.
  // An answer older than the shown list (a later read's, or the one reset emptied) is dropped.
  let readsIssued = 0
  let listShown = 0
  let readsInFlight = 0
  let changesDuringReads: SessionChange[] = []

  function changeSessions(change: SessionChange): void {
    sessions.value = change(sessions.value)
    if (readsInFlight > 0) changesDuringReads.push(change)
  }

  async function loadSessions(): Promise<void> {
    const ticket = ++readsIssued
    const firstChange = changesDuringReads.length
    readsInFlight += 1
    try {
      const list = (await storage.getSessions()) as ChatSessionRecord[]
      if (ticket <= listShown) return
      listShown = ticket
      sessions.value = changesDuringReads.slice(firstChange).reduce((shown, change) => change(shown), list)
    } finally {
      readsInFlight -= 1
      if (readsInFlight === 0) changesDuringReads = []
    }
  }

  /**
   * Ends the tool calls of a reply whose turn ended without them being reported: each running
   * one reads "not run" or "stopped" (toolCalls.ts). Answers whether the message changed.
   */
  function settleCalls(message: ChatMessageRecord): boolean {
    const text = settleToolCalls(message.text, message.waiting_calls ?? [])
    const changed = text !== message.text || message.waiting_calls !== undefined
    message.text = text
    delete message.waiting_calls
    return changed
  }

  /**
   * Shows `list` (the stored messages of the open session) with the live copy of a reply this
   * page is streaming. A reply still marked loading without a live stream is ended as an
   * interrupted one: it keeps its text, is marked stopped like a reply the user stopped, its
   * tool calls end as not run or stopped, and it is stored that way; so is an ended reply whose
   * calls still read running (one stored before its calls were ended so).
   */
  function withLiveReplies(list: ChatMessageRecord[]): ChatMessageRecord[] {
    return list.map((message) => {
      const live = liveReplies.get(message.id)
      if (live) return live
      if (message.is_loading !== true) {
        if ((message.stopped === true || message.is_error === true) && settleCalls(message)) void saved(throttle.update(message, list.length))
        return message
      }
      message.is_loading = false
      message.stopped = true
      settleCalls(message)
      void saved(throttle.update(message, list.length))
      return message
    })
  }

  async function open(id: string | undefined): Promise<void> {
    activeId.value = id
    messages.value = []
    if (id === undefined) return
    loading.value = true
    try {
      const list = withLiveReplies((await storage.getMessages(id)) as ChatMessageRecord[])
      if (activeId.value === id) messages.value = list
    } finally {
      loading.value = false
    }
  }

  function newSession(title: string, fields: Partial<ChatSessionRecord>): ChatSessionRecord {
    return { ...fields, id: createSessionId(), title: String(cutTitle(title)), time: sessionTime(), pinned_at: 0, folder: null }
  }

  async function createSession(title = kNewChatTitle, fields: Partial<ChatSessionRecord> = {}): Promise<ChatSessionRecord> {
    const session = newSession(title, fields)
    await storage.addSession(session)
    changeSessions((list) => [session, ...list.filter((entry) => entry.id !== session.id)])
    await open(session.id)
    return session
  }

  async function updateSession(session: ChatSessionRecord): Promise<void> {
    await storage.setSession(session)
    changeSessions((list) => list.map((entry) => (entry.id === session.id ? session : entry)))
  }

  async function deleteSession(id: string): Promise<void> {
    await storage.clearMessage(id)
    await storage.delSession(id)
    changeSessions((list) => list.filter((entry) => entry.id !== id))
    if (activeId.value === id) await open(sessions.value[0]?.id)
  }

  function stop(): void {
    running.value?.abort()
  }

  /**
   * Empties the screen (another account signed in, or nobody): the running turn is stopped and
   * the sessions, the open session and its messages are dropped. A turn that is still ending
   * writes its own messages only.
   */
  function reset(): void {
    stop()
    listShown = readsIssued
    sessions.value = []
    activeId.value = undefined
    messages.value = []
    failure.value = ''
  }

  /**
   * Builds the request of a turn (its context, tool servers and relay), sends it and streams the
   * reply text into `answer`. Rejects with the failure of any step; the relay, once built, is
   * closed whatever happens, and a failure of its close replaces the outcome.
   */
  async function streamReply(
    session: ChatSessionRecord,
    prompt: string,
    history: ReturnType<typeof historyOf>,
    options: ChatTurnOptions,
    answer: ChatMessageRecord,
    signal: AbortSignal,
  ): Promise<void> {
    const context: Record<string, unknown> = {
      session_id: session.id,
      model: options.model,
      mode: session.mode ?? 'chat',
      agent_mode: options.agentEnvironment,
      prompt,
      messages: [...history, { role: 'user', content: prompt }],
      files: options.files ?? [],
      system_message: '',
      extensions: {
        mcps:
          deps.toolServers?.(session, options) ??
          buildToolServers(Array.isArray(session.mcps) ? (session.mcps as ToolServer[]) : [], options.modelInfo, options.agentEnvironment),
      },
    }
    const relay = deps.relay?.(context, signal, session)
    try {
      await relay?.prepare()
      await send(context, {
        signal: relay?.executionSignal ?? signal,
        onLine: (line) => {
          relay?.receive(line)
          const d = replyText(line)
          if (d === undefined || d === answer.text) return
          answer.text = d
          void saved(throttle.update(answer, messages.value.length))
        },
      })
    } finally {
      await relay?.close()
    }
  }

  /**
   * Sends `text` as a turn of the open session (a new one when none is open) and streams the
   * reply into a new assistant message. Answers false when the turn was dropped (a local turn
   * without the desktop client, or one already running).
   */
  async function sendTurn(text: string, options: ChatTurnOptions = {}): Promise<boolean> {
    const prompt = text.trim()
    if (prompt === '' || running.value) return false
    // The turn holds the conversation from here: a second send while this one is still being
    // prepared (the client check, the first saves) is dropped, and stop aborts it.
    const controller = new AbortController()
    running.value = controller
    if (options.agentEnvironment === 'local' && deps.ensureLocalAgentConnected) {
      let connected = false
      try {
        connected = await deps.ensureLocalAgentConnected()
      } finally {
        if (!connected) running.value = undefined
      }
      if (!connected) return false
    }
    failure.value = ''
    // Saves during a turn never stop it: a failure is reported and the reply still streams.
    let session = sessions.value.find((entry) => entry.id === activeId.value)
    if (!session) {
      const created = newSession(prompt, options.agentEnvironment ? { mode: 'agent', agent_environment: options.agentEnvironment } : {})
      session = created
      changeSessions((list) => [created, ...list.filter((entry) => entry.id !== created.id)])
      activeId.value = session.id
      messages.value = []
      await saved(storage.addSession(session))
    } else if (session.title === kNewChatTitle) {
      const renamed: ChatSessionRecord = { ...session, title: String(cutTitle(prompt)) }
      changeSessions((list) => list.map((entry) => (entry.id === renamed.id ? renamed : entry)))
      session = renamed
      await saved(storage.setSession(renamed))
    }
    const sessionId = session.id
    const history = historyOf(messages.value)

    const question: ChatMessageRecord = {
      id: '',
      session_id: sessionId,
      text: prompt,
      time: new Date().toISOString(),
      utime: Date.now(),
      inversion: true,
      is_loading: false,
      files: options.files ?? [],
    }
    prepareNewMessage(question, messages.value.length)
    messages.value.push(question)
    await saved(throttle.add(question))

    const answer = reactive<ChatMessageRecord>({
      id: '',
      session_id: sessionId,
      parent_message_id: question.id,
      text: '',
      time: new Date().toISOString(),
      utime: Date.now(),
      inversion: false,
      is_loading: true,
      is_error: false,
      model: options.model,
    })
    prepareNewMessage(answer, messages.value.length)
    messages.value.push(answer)
    liveReplies.set(answer.id, answer)
    const size = () => messages.value.length
    // The calls that wait for the user's approval are stored with the reply: a turn that ends
    // (or a page that goes away) while one waits leaves that call "not run". An abort withdraws
    // the approvals; the list kept is the one from before it.
    const stopWaiting = watch(
      () => approvalRequests.filter((request) => request.sessionId === sessionId).map((request) => request.id),
      (ids) => {
        if (controller.signal.aborted || !answer.is_loading) return
        if (ids.length === 0 && answer.waiting_calls === undefined) return
        answer.waiting_calls = ids
        void saved(throttle.update(answer, size()))
      },
      { flush: 'sync' },
    )
    // From here on every failure ends the turn the same way: the reply ends (failed, or stopped
    // when the user stopped it) and is stored, and the conversation is free for the next turn.
    try {
      await saved(throttle.add(answer))
      await streamReply(session, prompt, history, options, answer, controller.signal)
      answer.is_loading = false
    } catch (error) {
      answer.is_loading = false
      if (!controller.signal.aborted) {
        answer.is_error = true
        failure.value = errorMessage(error)
        if (answer.text === '') answer.text = failure.value
      }
    } finally {
      stopWaiting()
      // A reply the user stopped keeps what came and says that it was stopped. A turn that did
      // not end well leaves none of its calls running.
      if (controller.signal.aborted) answer.stopped = true
      if (answer.stopped === true || answer.is_error === true) settleCalls(answer)
      else delete answer.waiting_calls
      running.value = undefined
      liveReplies.delete(answer.id)
      await saved(throttle.update(answer, size()))
    }
    return true
  }

  return {
    sessions,
    activeId,
    messages,
    loading,
    failure,
    running,
    loadSessions,
    open,
    createSession,
    updateSession,
    deleteSession,
    sendTurn,
    stop,
    reset,
  }
}

export type Conversation = ReturnType<typeof useConversation>

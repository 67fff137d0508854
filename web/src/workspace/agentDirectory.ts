// The working directory of a locally executed agent chat: kept per chat session by the host
// (agent_workspace_info / agent_workspace_select) and mirrored in the session record's
// agent_workspaces, chosen in `AgentDirectoryPicker`.
import { computed, ref, watch, type Ref } from 'vue'
import { getBridgeClient } from '../bridge/client'
import { errorMessage } from '../components/messages'
import { showToast } from '../components/toast'
import { translate } from '../i18n'
import type { ChatSessionRecord } from '../chat/records'
import { Method, type BridgeCaller } from '../bridge/methods'

export type AgentEnvironment = 'cloud' | 'local'

export const kInfoTimeoutMs = 30_000

export type WorkspaceBridge = BridgeCaller

export interface AgentWorkspaceOptions {
  /** The open chat's session record, when it has one. */
  session: () => ChatSessionRecord | undefined
  /** Creates the session record of a chat that has none yet. */
  createSession?: () => Promise<ChatSessionRecord>
  /** Writes a changed session record. */
  saveSession: (record: ChatSessionRecord) => Promise<void>
  agentMode: () => boolean
  environment: () => AgentEnvironment
  connected: () => boolean
  busy: () => boolean
  hasMessages: () => boolean
  /** Waits for the desktop client; false drops the action. */
  ensureConnected: () => Promise<boolean>
  bridge?: () => WorkspaceBridge
  notify?: (text: string) => void
}

/** The record with `directory` as its local working directory; permissions go with a change. */
export function withDirectory(record: ChatSessionRecord, directory: string): ChatSessionRecord {
  const current = (record.agent_workspaces as { local?: unknown } | undefined)?.local
  const next: ChatSessionRecord = { ...record, agent_workspaces: { ...(record.agent_workspaces as object | undefined), local: directory } }
  if (current !== directory) delete next.agent_permissions
  return next
}

export function directoryOf(record: ChatSessionRecord | undefined): string {
  const local = (record?.agent_workspaces as { local?: unknown } | undefined)?.local
  return typeof local === 'string' ? local : ''
}

export function useAgentWorkspace(options: AgentWorkspaceOptions) {
  const bridge = options.bridge ?? (() => getBridgeClient())
  const notify = options.notify ?? ((text: string) => void showToast(text, 'error'))
  const choosing = ref(false)
  const pickerVisible = ref(false)
  const selection = ref(0)
  let answerPicker: ((folder: string | null) => void) | undefined

  const directory = computed(() => (options.environment() === 'local' ? directoryOf(options.session()) : ''))
  const locked = computed(() => options.hasMessages() && directory.value !== '')

  async function store(sessionId: string, value: string): Promise<void> {
    const record = options.session()
    if (!record || record.id !== sessionId) return
    if (directoryOf(record) === value && record.agent_workspaces !== undefined) return
    await options.saveSession(withDirectory(record, value))
  }

  /** Asks the host for the chat's directory; answers after a change or during a choice are dropped. */
  async function refresh(): Promise<void> {
    const record = options.session()
    if (!record || !options.agentMode() || options.environment() !== 'local' || !options.connected()) return
    const asked = { counter: selection.value, session: record.id, environment: options.environment() }
    let value = ''
    try {
      const answer = await bridge().call(Method.agentWorkspaceInfo, { session: record.id }, kInfoTimeoutMs)
      value = typeof answer?.directory === 'string' ? answer.directory : ''
    } catch {
      value = ''
    }
    if (!current(asked)) return
    await store(asked.session, value).catch((error: unknown) => notify(translate(errorMessage(error))))
  }

  function current(asked: { counter: number; session: string; environment: AgentEnvironment }): boolean {
    return (
      asked.counter === selection.value &&
      asked.session === options.session()?.id &&
      asked.environment === options.environment() &&
      !choosing.value &&
      !pickerVisible.value &&
      !options.busy()
    )
  }

  function openPicker(): Promise<string | null> {
    answerPicker?.(null)
    pickerVisible.value = true
    return new Promise((resolve) => {
      answerPicker = (folder) => {
        answerPicker = undefined
        pickerVisible.value = false
        resolve(folder)
      }
    })
  }

  /** Answers the open picker with a folder, or none. */
  function finishAgentDirectorySelection(folder: string | null): void {
    answerPicker?.(folder)
  }

  async function sessionForChoice(): Promise<ChatSessionRecord | undefined> {
    return options.session() ?? (await options.createSession?.())
  }

  /**
   * Lets the user pick the chat's directory and saves it with the host. True when a directory
   * was saved for the chat and environment it was chosen for.
   */
  async function chooseAgentDirectory(): Promise<boolean> {
    if (options.environment() !== 'local' || locked.value || options.busy() || choosing.value) return false
    choosing.value = true
    selection.value += 1
    try {
      if (!(await options.ensureConnected())) return false
      const record = await sessionForChoice()
      if (!record) return false
      const environment = options.environment()
      const folder = await openPicker()
      if (folder === null) return false
      const answer = await bridge().call(Method.agentWorkspaceSelect, { session: record.id, directory: folder }, kInfoTimeoutMs)
      const saved = typeof answer?.directory === 'string' ? answer.directory : folder
      if (options.session()?.id !== record.id || options.environment() !== environment) return false
      await store(record.id, saved)
      return true
    } catch (error) {
      notify(translate(errorMessage(error)))
      return false
    } finally {
      choosing.value = false
      selection.value += 1
    }
  }

  /**
   * True when the chat may run now: cloud always; local with a directory, which is asked for
   * (or chosen) first.
   */
  async function ensureAgentWorkspace(): Promise<boolean> {
    if (options.environment() !== 'local') return true
    if (choosing.value) return false
    if (!(await options.ensureConnected())) return false
    const record = options.session()
    if (record) {
      try {
        const answer = await bridge().call(Method.agentWorkspaceInfo, { session: record.id }, kInfoTimeoutMs)
        await store(record.id, typeof answer?.directory === 'string' ? answer.directory : '')
      } catch (error) {
        notify(translate(errorMessage(error)))
        return false
      }
      if (directoryOf(options.session()) !== '') return true
    }
    return chooseAgentDirectory()
  }

  const stopWatch = watch(
    () => [options.session()?.id, options.environment(), options.connected(), options.agentMode()] as const,
    (next, previous) => {
      // The record a choice creates for a new chat is the same chat, not a switch.
      const created = previous[0] === undefined && next[0] !== undefined && next.slice(1).every((value, index) => value === previous[index + 1])
      if (!(created && choosing.value)) finishAgentDirectorySelection(null)
      void refresh()
    },
  )
  const stopLock = watch(locked, (value) => {
    if (value) finishAgentDirectorySelection(null)
  })

  function dispose(): void {
    stopWatch()
    stopLock()
    finishAgentDirectorySelection(null)
  }

  return {
    directory,
    choosing: choosing as Readonly<Ref<boolean>>,
    pickerVisible: pickerVisible as Readonly<Ref<boolean>>,
    selection: selection as Readonly<Ref<number>>,
    locked,
    refresh,
    chooseAgentDirectory,
    ensureAgentWorkspace,
    finishAgentDirectorySelection,
    dispose,
  }
}

export type AgentWorkspace = ReturnType<typeof useAgentWorkspace>

// The open conversation's mode ("chat" or "agent") and, for an agent, where it runs ("cloud"
// or "local"): read from the session record when it opens, stored into it on every change, and
// not changed while a turn runs.

import { computed, ref } from 'vue'
import type { AgentEnvironment, Conversation } from './conversation'
import { reportStorageFailure, type ChatSessionRecord } from './records'

export type ChatMode = 'chat' | 'agent'

export function useChatMode(chat: Conversation, session: () => ChatSessionRecord | undefined) {
  const mode = ref<ChatMode>('chat')
  const environment = ref<AgentEnvironment>('cloud')
  /** An agent running on the desktop client. */
  const localAgent = computed(() => mode.value === 'agent' && environment.value === 'local')

  /** Takes the mode and place of a conversation just opened (a new chat: chat, cloud). */
  function follow(record: ChatSessionRecord | undefined): void {
    mode.value = record?.mode === 'agent' ? 'agent' : 'chat'
    environment.value = record?.agent_environment === 'local' ? 'local' : 'cloud'
  }

  async function persistMode(): Promise<void> {
    const current = session()
    if (!current) return
    const next = { ...current, mode: mode.value, agent_environment: mode.value === 'agent' ? environment.value : undefined }
    try {
      await chat.updateSession(next)
    } catch (error) {
      reportStorageFailure(error)
    }
  }

  function chooseMode(next: ChatMode): void {
    if (chat.running.value || mode.value === next) return
    mode.value = next
    void persistMode()
  }

  function chooseEnvironment(next: AgentEnvironment): void {
    if (chat.running.value || environment.value === next) return
    environment.value = next
    void persistMode()
  }

  return { mode, environment, localAgent, follow, chooseMode, chooseEnvironment }
}

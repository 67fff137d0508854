// The storage client's record interface over two maps; records are stored as copies.
import type { ChatRecordStore } from '../../src/chat/records'
import type { ChatRecord } from '../../src/storage/records'

export const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T

export function memoryStore() {
  const sessions = new Map<string, ChatRecord>()
  const messages = new Map<string, ChatRecord>()
  const store: ChatRecordStore = {
    getSessions: async () => [...sessions.values()],
    getSession: async (id) => sessions.get(id),
    addSession: async (s) => (sessions.set(s.id, copy(s)), s.id),
    setSession: async (s) => (sessions.set(s.id, copy(s)), s.id),
    delSession: async (id) => void sessions.delete(id),
    getMessages: async (id) => [...messages.values()].filter((m) => m.session_id === id).sort((a, b) => (a.id < b.id ? -1 : 1)),
    addMessage: async (m) => (messages.set(m.id, copy(m)), m.id),
    setMessage: async (m) => (messages.set(m.id, copy(m)), m.id),
    delMessage: async (id) => void messages.delete(id),
    clearMessage: async () => 0,
  }
  return { store, sessions, messages }
}

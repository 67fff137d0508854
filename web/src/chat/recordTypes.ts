// The chat's stored records as the page reads them, and the record methods it calls.
import type { chatStorage } from '../storage/database'

export interface ChatSessionRecord {
  id: string
  title: string
  time: string
  mode?: string
  model?: string
  agent_environment?: 'cloud' | 'local'
  pinned_at?: number
  folder?: { id: string; name: string } | null
  /** The account the conversation belongs to (ownership.ts); absent: not claimed yet. */
  owner?: string
  [key: string]: unknown
}

export interface ChatMessageRecord {
  id: string
  session_id: string
  text: string
  time: string
  utime: number
  inversion: boolean
  is_loading?: boolean
  is_error?: boolean
  /** The user stopped the reply: its text ends where it was stopped. */
  stopped?: boolean
  /** While the reply streams: its tool calls that wait for the user's approval (call ids). */
  waiting_calls?: string[]
  model?: string
  parent_message_id?: string
  message_id?: string
  files?: Array<{ name: string; url: string; size?: number; type?: string }>
  [key: string]: unknown
}

type RecordInterface = typeof chatStorage

/** The record methods the chat calls, as the storage client defines them. */
export type ChatRecordStore = Pick<
  RecordInterface,
  | 'getSessions'
  | 'getSession'
  | 'addSession'
  | 'setSession'
  | 'delSession'
  | 'getMessages'
  | 'addMessage'
  | 'setMessage'
  | 'delMessage'
  | 'clearMessage'
>

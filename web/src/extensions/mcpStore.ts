// The installed MCP servers: the page store "mcp-store", saved whole in local storage under
// "app_mcp" after every change. Credentials (access keys, custom headers) are kept there as
// well: the page has no secret store of its own.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { isPlainObject, safeAuthType, type AuthType } from './mcpConfig'

export const kStorageKey = 'app_mcp'
export const kLocalIdPrefix = 'local-mcp:'

export type ServerType = 'plugin' | 'remote' | 'local'

export interface McpServerRecord {
  id: string
  user_id: string | null
  status: number
  icon_id: string | null
  icon?: string
  type: ServerType
  kind?: string
  label?: string
  title?: string
  url?: string
  command?: string
  desc?: string
  site?: string
  auth_type: AuthType
  auth_key?: string
  custom_headers?: Record<string, string>
  config_schema?: unknown
  config?: Record<string, unknown>
  accept?: unknown
  accept_text?: string
  tools?: Array<Record<string, unknown>>
  custom_plugin?: boolean
  [key: string]: unknown
}

function parsedJson(value: unknown): unknown {
  if (typeof value !== 'string') return value
  if (value.trim() === '') return undefined
  try {
    return JSON.parse(value)
  } catch {
    return value
  }
}

/** A record as the page keeps it, from a stored one or an answer of the hosted service. */
export function normalizeMcp(raw: Record<string, unknown>): McpServerRecord {
  const command = typeof raw.command === 'string' && raw.command !== '' ? raw.command : undefined
  const type = raw.type === 'plugin' || raw.type === 'remote' || raw.type === 'local' ? raw.type : command ? 'local' : 'remote'
  const record: McpServerRecord = {
    ...raw,
    id: raw.id === undefined || raw.id === null ? '' : String(raw.id),
    user_id: raw.user_id === undefined || raw.user_id === null ? null : String(raw.user_id),
    status: raw.status === undefined || raw.status === null ? 1 : Number(raw.status),
    icon_id: raw.icon_id === undefined || raw.icon_id === null ? null : String(raw.icon_id),
    type,
    auth_type: safeAuthType(raw.auth_type),
  }
  if (record.label === undefined && typeof raw.title === 'string') record.label = raw.title
  for (const key of ['tools', 'config_schema', 'custom_headers', 'config'] as const) {
    const value = parsedJson(raw[key])
    if (value === undefined) delete record[key]
    else record[key] = value as never
  }
  if (!Array.isArray(record.tools)) delete record.tools
  if (!isPlainObject(record.custom_headers)) delete record.custom_headers
  if (!isPlainObject(record.config)) delete record.config
  return record
}

/** The address of a remote server as installed records are compared. */
export function normalizedUrl(value: unknown): string {
  const text = String(value ?? '').trim()
  try {
    const url = new URL(text)
    return url.href.replace(/\/+$/, '').toLowerCase()
  } catch {
    return text.replace(/\/+$/, '').toLowerCase()
  }
}

function titleOf(record: McpServerRecord): string {
  return String(record.label ?? record.title ?? '').trim().toLowerCase()
}

/** Whether two records denote the same server. */
export function sameServer(a: McpServerRecord, b: McpServerRecord): boolean {
  if (a.id !== '' && a.id === b.id) return true
  if (a.type !== b.type) return false
  if (a.type === 'local' && a.command && b.command && a.command.trim() === b.command.trim()) return true
  if (a.type === 'remote' && a.url && b.url && normalizedUrl(a.url) === normalizedUrl(b.url)) return true
  const title = titleOf(a)
  return title !== '' && title === titleOf(b)
}

/** `list` with `record` in the place of the first record denoting the same server, or last. */
export function placeRecord(list: readonly McpServerRecord[], record: McpServerRecord): McpServerRecord[] {
  const out: McpServerRecord[] = []
  let placed = false
  for (const entry of list) {
    if (!sameServer(entry, record)) out.push(entry)
    else if (!placed) {
      out.push(record)
      placed = true
    }
  }
  if (!placed) out.push(record)
  return out
}

function readStored(storage: Storage | undefined): McpServerRecord[] {
  try {
    const raw = storage?.getItem(kStorageKey)
    if (!raw) return []
    const parsed = JSON.parse(raw) as unknown
    const list = Array.isArray(parsed) ? parsed : isPlainObject(parsed) && Array.isArray(parsed.list) ? parsed.list : []
    return list.filter(isPlainObject).map((entry) => normalizeMcp(entry))
  } catch (error) {
    console.warn('installed MCP servers unreadable:', error)
    return []
  }
}

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

export const useMcpStore = defineStore('mcp-store', () => {
  const records = ref<McpServerRecord[]>(readStored(pageStorage()))

  function save(): void {
    try {
      pageStorage()?.setItem(kStorageKey, JSON.stringify({ list: records.value }))
    } catch (error) {
      console.error('saving the installed MCP servers failed:', error)
      throw error
    }
  }

  function replace(next: McpServerRecord[]): void {
    records.value = next
    save()
  }

  // The list is read-only outside; `replace` changes it.
  return { list: computed(() => records.value), replace }
})

// The hosted service's MCP hub requests and the page's host for the editor.
import { getBridgeClient } from '../bridge/client'
import { isMobileDevice } from '../bridge/device'
import { isDesktop } from '../host/detect'
import { invoke } from '../host/ipc'
import { serviceEnvelope, serviceRequest } from '../service/client'
import { authRecord } from '../service/session'
import type { DiscoveryHost } from './discovery'
import { normalizeMcp, type McpServerRecord } from './mcpStore'
import { Method } from '../bridge/methods'

export const kHubPageSize = 30

/** The form body of "mcp/added": objects as JSON texts, absent ones as the empty text. */
export function addedForm(record: Record<string, unknown>): URLSearchParams {
  const form = new URLSearchParams()
  for (const [name, value] of Object.entries(record)) {
    if (['tools', 'config_schema', 'custom_headers', 'config'].includes(name)) {
      form.set(name, value === undefined || value === null ? '' : JSON.stringify(value))
    } else if (value !== undefined && value !== null) form.set(name, typeof value === 'object' ? JSON.stringify(value) : String(value))
  }
  return form
}

export async function saveOwnServer(record: Record<string, unknown>): Promise<Record<string, unknown>> {
  const answer = await serviceRequest<Record<string, unknown>>('POST', 'mcp/added', addedForm(record))
  return normalizeMcp({ ...record, ...(answer ?? {}) })
}

export async function loadServer(id: string): Promise<McpServerRecord> {
  return normalizeMcp(await serviceRequest<Record<string, unknown>>('GET', 'mcp/get', { id }))
}

export async function listServers(source: 'system' | 'self', keyword: string, page: number): Promise<{ list: McpServerRecord[]; total: number }> {
  const answer = await serviceRequest<{ list?: unknown; total?: unknown }>('GET', 'mcp/list', { source, keyword, page, size: kHubPageSize })
  const list = Array.isArray(answer?.list) ? answer.list : []
  return {
    list: list.filter((entry): entry is Record<string, unknown> => typeof entry === 'object' && entry !== null).map((entry) => normalizeMcp(entry)),
    total: Number(answer?.total ?? list.length),
  }
}

export function currentUserId(): string | null {
  const id = authRecord.value?.user?.id
  return id === undefined || id === null || id === '' ? null : String(id)
}

/**
 * Has the desktop client show its local environment settings, over the bridge (connecting
 * first). Rejects with the bridge's text.
 */
export async function openClientEnvironment(): Promise<void> {
  const bridge = getBridgeClient()
  await bridge.ensureConnected()
  await bridge.call(Method.localEnvironmentOpen, {})
}

/** The editor's way to the host and the service where the page runs. */
export function pageDiscoveryHost(): DiscoveryHost {
  return {
    desktop: isDesktop,
    mobile: isMobileDevice(),
    invoke: (command, args) => invoke(command, args),
    bridge: () => getBridgeClient(),
    info: (body) => serviceEnvelope('POST', 'mcp/info', body),
  }
}

// `useMcpResources`: installing, re-installing and removing MCP servers, their configuration
// values and credentials, and the hosted service's answers about them.
import { storeToRefs } from 'pinia'
import { computed } from 'vue'
import { noticeFailure, serviceRequest } from '../service/client'
import { isNotLoggedIn, readEnvelope, unwrapEnvelope } from '../service/envelope'
import { requestMcpConfiguration } from './configDialog'
import { serverFields, type ConfigField } from './configForm'
import { isPlainObject, type AuthType } from './mcpConfig'
import type { SkillServerInstaller } from './skills/environment'
import { kLocalIdPrefix, normalizeMcp, placeRecord, sameServer, useMcpStore, type McpServerRecord } from './mcpStore'

export const kCredentialField = '__mcp_credentials'

export interface Credentials {
  auth_type: AuthType
  auth_key: string
  custom_headers: Record<string, string>
}

/** The name of the credential field: "__mcp_credentials" with "_" appended until it is free. */
export function credentialFieldName(fields: readonly ConfigField[]): string {
  let name = kCredentialField
  while (fields.some((field) => field.name === name)) name += '_'
  return name
}

/** The credential field put in front of a remote server's form, or undefined when it needs none. */
export function credentialField(authType: AuthType, fields: readonly ConfigField[]): ConfigField | undefined {
  const name = credentialFieldName(fields)
  if (authType === 'auth') return { name, type: 'password', title: '访问密钥', required: true, multiple: false }
  if (authType === 'headers') {
    return { name, type: 'json', title: '请求头', required: true, multiple: false, stringValues: true, minProperties: 1, rows: 4 }
  }
  return undefined
}

export function localRecordId(): string {
  return kLocalIdPrefix + globalThis.crypto.randomUUID()
}

export interface McpServiceApi {
  request<T>(method: 'GET' | 'POST', path: string, data?: unknown): Promise<T>
}

const serviceApi: McpServiceApi = { request: (method, path, data) => serviceRequest(method, path, data) }

export function useMcpResources(api: McpServiceApi = serviceApi) {
  const store = useMcpStore()
  const { list } = storeToRefs(store)

  /** The data of a service answer; a not-logged-in code opens the sign-in dialog. */
  function result<T = unknown>(answer: unknown): T {
    try {
      return unwrapEnvelope<T>(readEnvelope(answer) ?? answer)
    } catch (error) {
      if (isNotLoggedIn(error)) noticeFailure(error)
      throw error
    }
  }

  function findInstalled(record: Partial<McpServerRecord>): McpServerRecord | undefined {
    const probe = normalizeMcp(record as Record<string, unknown>)
    return list.value.find((entry) => sameServer(entry, probe))
  }

  function installed(record: Partial<McpServerRecord>): boolean {
    return findInstalled(record) !== undefined
  }

  function configuration(record: Partial<McpServerRecord>): Record<string, unknown> {
    const stored = findInstalled(record)
    return { ...(isPlainObject(record.config) ? record.config : {}), ...(stored?.config ?? {}) }
  }

  function credentials(record: Partial<McpServerRecord>): Credentials {
    const stored = findInstalled(record)
    const source = stored && stored.auth_type !== 'none' ? stored : normalizeMcp(record as Record<string, unknown>)
    return {
      auth_type: source.auth_type,
      auth_key: typeof source.auth_key === 'string' ? source.auth_key : '',
      custom_headers: isPlainObject(source.custom_headers) ? { ...source.custom_headers } : {},
    }
  }

  async function verifyPlugin(record: McpServerRecord, config: Record<string, unknown>): Promise<void> {
    await api.request('POST', 'mcp/config/verify', { id: record.id, config })
  }

  /**
   * Installs `record`, asking for its configuration and credentials first when it needs them
   * and none were given. Resolves false when the user cancelled; the list is then unchanged.
   */
  async function install(raw: Partial<McpServerRecord>, config?: Record<string, unknown>, given?: Credentials): Promise<boolean> {
    const record = normalizeMcp(raw as Record<string, unknown>)
    let values = config ?? configuration(record)
    let creds = given ?? credentials(record)
    const fields = serverFields(record)
    const credential = record.type === 'remote' ? credentialField(creds.auth_type, fields) : undefined
    if (config === undefined && (fields.length > 0 || credential)) {
      const all = credential ? [credential, ...fields] : fields
      const start = { ...values }
      if (credential) start[credential.name] = creds.auth_type === 'auth' ? creds.auth_key : Object.keys(creds.custom_headers).length ? JSON.stringify(creds.custom_headers, null, 2) : ''
      const verify = record.type === 'plugin' && fields.length > 0 ? (entered: Record<string, unknown>) => verifyPlugin(record, withoutField(entered, credential)) : undefined
      const entered = await requestMcpConfiguration(record.label ?? record.title ?? '', all, start, verify)
      if (entered === null) return false
      values = withoutField(entered, credential)
      if (credential) {
        const secret = entered[credential.name]
        creds =
          creds.auth_type === 'auth'
            ? { ...creds, auth_key: String(secret ?? '').trim() }
            : { ...creds, custom_headers: isPlainObject(secret) ? (secret as Record<string, string>) : {} }
      }
    }
    const stored: McpServerRecord = { ...record, custom_plugin: true, config: values, ...creds }
    store.replace(placeRecord(list.value, stored))
    return true
  }

  function withoutField(values: Record<string, unknown>, field: ConfigField | undefined): Record<string, unknown> {
    if (!field) return values
    const { [field.name]: _, ...rest } = values
    return rest
  }

  /** Installs an installed record again with its stored configuration and credentials. */
  async function sync(record: Partial<McpServerRecord>): Promise<boolean> {
    const stored = findInstalled(record)
    if (!stored) return false
    return install({ ...record, id: stored.id }, stored.config ?? {}, credentials(stored))
  }

  /** Removes the installed record; `fromService` also deletes one of the user's own hosted records. */
  async function remove(record: Partial<McpServerRecord>, fromService = false): Promise<void> {
    const id = String(record.id ?? '')
    if (fromService && id !== '' && !id.startsWith(kLocalIdPrefix)) await api.request('POST', 'mcp/del', { id })
    store.replace(list.value.filter((entry) => entry.id !== id))
  }

  const installedIds = computed(() => list.value.map((entry) => entry.id))
  const installedRecords = computed(() => list.value)

  return { result, installed, install, remove, sync, normalizeMcp, configuration, credentials, findInstalled, installedIds, installedRecords }
}

/**
 * What installing a skill uses to install the MCP servers it brings: each one goes through
 * `install`, with the configuration dialog when it needs configuration or credentials.
 * Cancelling the dialog answers false.
 */
export function skillServerInstaller(api: McpServiceApi = serviceApi): SkillServerInstaller {
  return { installWithConfiguration: (server) => useMcpResources(api).install(server as Partial<McpServerRecord>) }
}

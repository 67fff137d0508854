// The signed-in user's API account on the hosted service, as the console's tabs "usage",
// "wallet" and "keys" read it. Requests go through the page's service client (its address
// setting and the user's token); a "not logged in" answer opens the sign-in dialog there.
import { serviceRequest } from '../service/client'

export interface UsageStat {
  requests: number
  input_tokens: number
  output_tokens: number
  cost: string | number
}

export interface UsageRecord {
  id: string
  time: string
  model: string
  format?: string
  input_tokens: number
  output_tokens: number
  cost: string | number
  status: number
}

export interface WalletInfo {
  balance: string | number
  gift_balance: string | number
  currency: string
}

export interface TopUpOrder {
  id: string
  amount: string | number
  status: string
  time: string
  pay_url?: string
}

export interface ApiKeyRecord {
  id: string
  name: string
  /** Masked in lists; the whole key only in the answer that created it. */
  key: string
  created_at: string
  last_used_at?: string | null
}

export const kUsagePageSize = 20

const listOf = <T>(data: { list?: unknown } | null | undefined): T[] => (Array.isArray(data?.list) ? (data.list as T[]) : [])

export const usageStat = () => serviceRequest<UsageStat>('GET', 'api/usage/stat')

export async function usageRecords(page = 1, size = kUsagePageSize): Promise<{ list: UsageRecord[]; total: number }> {
  const data = await serviceRequest<{ list?: unknown; total?: unknown }>('GET', 'api/usage/list', { page, size })
  return { list: listOf<UsageRecord>(data), total: Number(data?.total) || 0 }
}

export const walletInfo = () => serviceRequest<WalletInfo>('GET', 'wallet/info')

export const topUpOrders = async (): Promise<TopUpOrder[]> => listOf<TopUpOrder>(await serviceRequest('GET', 'wallet/order/list'))

export const createTopUp = (amount: number) => serviceRequest<TopUpOrder>('POST', 'wallet/order/add', { amount })

export const apiKeys = async (): Promise<ApiKeyRecord[]> => listOf<ApiKeyRecord>(await serviceRequest('GET', 'api/key/list'))

/** Creates a key (no id) or renames one. */
export const saveApiKey = (name: string, id?: string) => serviceRequest<ApiKeyRecord>('POST', 'api/key/save', id ? { id, name } : { name })

export const deleteApiKey = (id: string) => serviceRequest<null>('POST', 'api/key/del', { id })

/** A top-up amount typed by the user: a positive number of dollars with at most two decimals. */
export function parseTopUpAmount(text: string): number | undefined {
  const trimmed = text.trim()
  if (!/^\d+(\.\d{1,2})?$/.test(trimmed)) return undefined
  const amount = Number(trimmed)
  return amount > 0 ? amount : undefined
}

/** A dollar amount of the account as the console shows it: "$" and the service's decimal text. */
export function dollars(value: unknown): string {
  if (typeof value === 'number' && Number.isFinite(value)) return `$${value}`
  if (typeof value === 'string' && /^-?\d+(\.\d+)?$/.test(value.trim())) return `$${value.trim()}`
  return '—'
}

const kIsoTime = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/

/**
 * A time of the account as the console shows it, "2026-03-02 09:15:00" in the user's time zone.
 * The service writes some times so already and others as ISO 8601 ("2026-12-16T21:49:07.749Z");
 * anything else is shown as it came, and nothing as "—".
 */
export function shownTime(value: unknown): string {
  if (typeof value !== 'string' || value.trim() === '') return '—'
  const text = value.trim()
  if (!kIsoTime.test(text)) return text
  const time = new Date(text)
  if (Number.isNaN(time.getTime())) return text
  const two = (n: number) => String(n).padStart(2, '0')
  return `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ${two(time.getHours())}:${two(time.getMinutes())}:${two(time.getSeconds())}`
}

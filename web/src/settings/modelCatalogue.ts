// The hosted service's model catalogue as the API console reads it.

import { serviceUrl } from '../service/address'
import { serviceFailure } from '../service/failure'
import type { ModelRecord } from './apiConsole'

/**
 * The catalogue's path under the page's service address (the setting of service/address.ts);
 * the answer is the envelope {code, msg, data}.
 */
export const kModelCataloguePath = 'model/api/list'

function isModel(value: unknown): value is ModelRecord {
  return typeof value === 'object' && value !== null && typeof (value as { model?: unknown }).model === 'string'
}

/** The records of an envelope: data as a list, or data.list. Fails with msg when code is not 1. */
export function catalogueRecords(envelope: unknown): ModelRecord[] {
  const answer = envelope as { code?: unknown; msg?: unknown; data?: unknown } | null
  if (!answer || answer.code !== 1) {
    throw new Error(typeof answer?.msg === 'string' && answer.msg !== '' ? answer.msg : '模型目录加载失败')
  }
  const data = answer.data as { list?: unknown } | unknown[] | null | undefined
  const list = Array.isArray(data) ? data : Array.isArray(data?.list) ? data.list : []
  return list.filter(isModel)
}

/** The catalogue; a transport failure is told in the user's words (`serviceFailure`). */
export async function loadModelCatalogue(fetcher: typeof fetch = globalThis.fetch.bind(globalThis)): Promise<ModelRecord[]> {
  let response: Response
  try {
    response = await fetcher(serviceUrl(kModelCataloguePath), { headers: { Accept: 'application/json' } })
  } catch (error) {
    throw serviceFailure(error)
  }
  if (!response.ok) throw new Error('模型目录加载失败')
  return catalogueRecords(await response.json())
}

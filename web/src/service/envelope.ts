// The hosted service's answer envelope {code, msg, data}: code 1 is success.

export const kSuccessCode = 1
/** The service's answer to a request that needs a signed-in user. */
export const kNotLoggedInCode = 401
/** The OAuth profile poll's answer while the browser sign-in is not finished. */
export const kOAuthPendingCode = 8001

export const kInvalidAnswer = '服务返回了无效的数据'

export interface Envelope<T = unknown> {
  code: number
  msg: string
  data: T
}

/** A failure the service reported: its msg, and its code when it sent one. */
export class ServiceError extends Error {
  readonly code: number | undefined
  constructor(message: string, code?: number) {
    super(message)
    this.name = 'ServiceError'
    this.code = code
  }
}

function parsed(value: unknown): unknown {
  if (typeof value !== 'string') return value
  try {
    return JSON.parse(value)
  } catch {
    return undefined
  }
}

/** The envelope in `value` (an object or its JSON text), or undefined when it is none. */
export function readEnvelope<T = unknown>(value: unknown): Envelope<T> | undefined {
  const candidate = parsed(value)
  if (typeof candidate !== 'object' || candidate === null || Array.isArray(candidate)) return undefined
  const record = candidate as Record<string, unknown>
  if (typeof record.code !== 'number' || !Number.isFinite(record.code)) return undefined
  return { code: record.code, msg: typeof record.msg === 'string' ? record.msg : '', data: record.data as T }
}

/**
 * The data of a successful envelope. Throws a ServiceError with the service's msg (or
 * "请求失败（{code}）" when it is empty) and code otherwise, and kInvalidAnswer when `value`
 * is no envelope.
 */
export function unwrapEnvelope<T = unknown>(value: unknown): T {
  const envelope = readEnvelope<T>(value)
  if (!envelope) throw new ServiceError(kInvalidAnswer)
  if (envelope.code !== kSuccessCode) {
    throw new ServiceError(envelope.msg !== '' ? envelope.msg : `请求失败（${envelope.code}）`, envelope.code)
  }
  return envelope.data
}

export function isNotLoggedIn(error: unknown): boolean {
  return error instanceof ServiceError && error.code === kNotLoggedInCode
}

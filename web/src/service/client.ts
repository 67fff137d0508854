// The hosted service's API clients. Every request goes to the current service address with the
// signed-in user's token; every answer is checked as an envelope, and the "not logged in" code
// drops the token and opens the sign-in dialog.
import type { AxiosInstance, AxiosProgressEvent, AxiosRequestConfig } from 'axios'
import { createApiClient } from '../host/setup'
import { serviceBaseUrl } from './address'
import { isNotLoggedIn, readEnvelope, ServiceError, unwrapEnvelope, type Envelope } from './envelope'
import { serviceFailure } from './failure'
import { authToken, requestSignIn, signOut } from './session'

/** Time-out of ordinary service requests. */
export const kRequestTimeoutMs = 30_000
/** The streamed chat request runs without a timer: the adapters skip values this large. */
export const kStreamTimeoutMs = 9_999_999_999

let client: AxiosInstance | undefined

/** The page's service client (the plug-in adapter in desktop mode), made on first use. */
export function serviceClient(): AxiosInstance {
  if (client) return client
  client = createApiClient({ timeout: kRequestTimeoutMs })
  client.interceptors.request.use((config) => {
    config.baseURL = serviceBaseUrl()
    const token = authToken()
    if (token && config.headers && !config.headers.Authorization && (config as { anonymous?: boolean }).anonymous !== true) {
      config.headers.Authorization = `Bearer ${token}`
    }
    return config
  })
  return client
}

/** Replaces the client (tests). */
export function setServiceClient(next: AxiosInstance | undefined): void {
  client = next
}

export interface ServiceRequestOptions {
  signal?: AbortSignal
  timeout?: number
  /** false: send without the user's token. */
  auth?: boolean
  onDownloadProgress?: (event: AxiosProgressEvent) => void
}

/**
 * The error a failed request reports: the service's msg when it answered an envelope, else
 * the transport's failure in the user's words (`serviceFailure`).
 */
export function failureOf(error: unknown): Error {
  const response = (error as { response?: { data?: unknown; status?: number } })?.response
  const envelope = readEnvelope(response?.data)
  if (envelope && envelope.code !== 1) return new ServiceError(envelope.msg || `请求失败（${envelope.code}）`, envelope.code)
  const failure = serviceFailure(error)
  if (failure instanceof Error) return failure
  return new Error(String(failure))
}

/** Reacts to a "not logged in" answer: the token is dropped and the dialog opens. */
export function noticeFailure(error: unknown): void {
  if (!isNotLoggedIn(error)) return
  signOut()
  requestSignIn((error as Error).message)
}

/** The whole envelope of a request, whatever its code (sign-in polling reads codes itself). */
export async function serviceEnvelope<T = unknown>(
  method: 'GET' | 'POST',
  path: string,
  data?: unknown,
  options: ServiceRequestOptions = {},
): Promise<Envelope<T>> {
  const config: AxiosRequestConfig & { anonymous?: boolean } = {
    method,
    url: path,
    signal: options.signal,
    timeout: options.timeout ?? kRequestTimeoutMs,
    anonymous: options.auth === false,
    onDownloadProgress: options.onDownloadProgress,
    ...(method === 'GET' ? { params: data } : { data: data ?? {} }),
  }
  let answer: unknown
  try {
    answer = (await serviceClient().request(config)).data
  } catch (error) {
    const failure = failureOf(error)
    noticeFailure(failure)
    throw failure
  }
  const envelope = readEnvelope<T>(answer)
  if (!envelope) throw new ServiceError('服务返回了无效的数据')
  return envelope
}

/** The data of a successful request; a ServiceError with the service's msg otherwise. */
export async function serviceRequest<T = unknown>(
  method: 'GET' | 'POST',
  path: string,
  data?: unknown,
  options: ServiceRequestOptions = {},
): Promise<T> {
  const envelope = await serviceEnvelope<T>(method, path, data, options)
  try {
    return unwrapEnvelope<T>(envelope)
  } catch (error) {
    noticeFailure(error)
    throw error
  }
}

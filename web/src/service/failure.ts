// What a failed request to the hosted service means to the user. The transports fail in their
// own words: the browser's client says "Network Error", the desktop host's HTTP plug-in the
// system library's text ("Couldn't resolve host name: …"). Neither is for the user's eyes as the
// headline: such a failure becomes a `ServiceUnreachableError`, whose message is a catalogue
// text ("the service cannot be reached …") and whose `detail` keeps the transport's words for
// a secondary place (a folded "详情", the console).
import type { ShownFailure } from '../components/failure'
import { errorMessage } from '../components/messages'
import { translate } from '../i18n'
import { ServiceError } from './envelope'

/** No answer at all: name resolution, connection, TLS, or the network went away. */
export const kServiceUnreachable = '无法连接服务，请检查网络或服务地址'
/** The service took longer than the request's time limit. */
export const kServiceTimedOut = '服务响应超时，请检查网络或服务地址'
/** An answer that is an HTTP failure without the service's envelope (a proxy, a wrong address). */
export const kServiceHttpFailure = '服务暂时无法处理请求，请稍后重试或检查服务地址'

/** A request that got no usable answer; `detail` is the transport's own text. */
export class ServiceUnreachableError extends ServiceError {
  readonly detail: string
  constructor(message: string, detail: string) {
    super(message)
    this.name = 'ServiceUnreachableError'
    this.detail = detail
  }
}

function rawText(error: unknown): string {
  if (typeof error === 'string') return error
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message
    if (typeof message === 'string') return message
  }
  return String(error)
}

/** True for a cancellation (the caller's abort, the client's cancel): it is no failure to show. */
export function isCancellation(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const { name, code } = error as { name?: unknown; code?: unknown }
  return name === 'AbortError' || name === 'CanceledError' || code === 'ERR_CANCELED'
}

const kTimeoutCodes = new Set(['ECONNABORTED', 'ETIMEDOUT'])

/**
 * The error a caller should see for `error`, a failure of a request to the service whose
 * envelope (if any) has been read already. A `ServiceError` (the service's own msg), a
 * cancellation and any error the page made itself pass unchanged. A transport failure (a text
 * the host rejected with, an HTTP-client error without answer, a fetch `TypeError`) becomes
 * kServiceUnreachable or kServiceTimedOut, an HTTP failure status kServiceHttpFailure, each
 * with the original text as `detail`.
 */
export function serviceFailure(error: unknown): unknown {
  if (error instanceof ServiceError || isCancellation(error)) return error
  const detail = rawText(error)
  // The desktop host's plug-in rejects with its text, never with an error object.
  if (typeof error === 'string') return new ServiceUnreachableError(/timed? ?out/i.test(error) ? kServiceTimedOut : kServiceUnreachable, detail)
  if (typeof error !== 'object' || error === null) return error
  const failure = error as { isAxiosError?: unknown; code?: unknown; response?: { status?: unknown } }
  if (failure.isAxiosError === true) {
    const status = failure.response?.status
    if (typeof status === 'number') return new ServiceUnreachableError(kServiceHttpFailure, `HTTP ${status}: ${detail}`)
    if (typeof failure.code === 'string' && kTimeoutCodes.has(failure.code)) return new ServiceUnreachableError(kServiceTimedOut, detail)
    return new ServiceUnreachableError(kServiceUnreachable, detail)
  }
  // fetch() rejects with a TypeError when it gets no answer ("Failed to fetch", "Load failed").
  if (error instanceof TypeError) return new ServiceUnreachableError(kServiceUnreachable, detail)
  return error
}

/** The transport's own text behind a failure, or "" when it has none. */
export function failureDetail(error: unknown): string {
  if (typeof error !== 'object' || error === null) return ''
  const detail = (error as { detail?: unknown }).detail
  return typeof detail === 'string' ? detail : ''
}

/**
 * A failure as a screen shows it: a failed request to the service reads as the service's msg
 * or, when the transport failed, as "the service cannot be reached" with the transport's text
 * as the detail; anything else as its message.
 */
export function shownFailure(error: unknown): ShownFailure {
  return { text: translate(errorMessage(error)), detail: failureDetail(error) }
}

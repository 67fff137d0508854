// Signing in: the e-mail code form and the sign-in in the system browser, whose outcome the page
// polls by state. Every login request names the device (deviceId, pushRegisterId).
import { useNativeApi, type NativeApi } from '../host/native'
import { serviceBaseUrl } from './address'
import { serviceEnvelope, serviceRequest } from './client'
import { kOAuthPendingCode, kSuccessCode, ServiceError } from './envelope'
import { signedIn, type AuthRecord } from './session'

export const kOAuthAuthorizePath = 'oauth/google/authorize'
export const kFirstPollDelayMs = 1_000
export const kPollDelayMs = 1_000
export const kHiddenRecheckMs = 100

export interface LoginFields {
  deviceId: string
  pushRegisterId: string | null
}

export async function loginFields(native: NativeApi = useNativeApi()): Promise<LoginFields> {
  const [deviceId, pushRegisterId] = await Promise.all([native.getDeviceId(), native.getPushRegisterId()])
  return { deviceId, pushRegisterId }
}

function acceptLogin(data: unknown): AuthRecord {
  const record = data as { token?: unknown; user?: unknown } | null
  if (!record || typeof record.token !== 'string' || record.token === '') throw new ServiceError('服务返回了无效的数据')
  const auth: AuthRecord = { token: record.token, user: (record.user as AuthRecord['user']) ?? null }
  signedIn(auth)
  return auth
}

export async function sendEmailCode(email: string): Promise<void> {
  await serviceRequest('POST', 'user/email/code', { email }, { auth: false })
}

export async function loginWithEmail(email: string, code: string, native?: NativeApi): Promise<AuthRecord> {
  const fields = await loginFields(native)
  return acceptLogin(await serviceRequest('POST', 'user/login/email', { email, code, ...fields }, { auth: false }))
}

export interface BrowserSignInOptions {
  signal?: AbortSignal
  native?: NativeApi
  /** Waits `ms`; rejects when `signal` fires. */
  wait?: (ms: number, signal?: AbortSignal) => Promise<void>
  hidden?: () => boolean
  /** Called with the state once the browser was asked to open. */
  onState?: (state: string) => void
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new Error('请求已取消')
}

export function wait(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError(signal))
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    const onAbort = () => {
      clearTimeout(timer)
      reject(abortError(signal!))
    }
    signal?.addEventListener('abort', onAbort, { once: true })
  })
}

const documentHidden = () => globalThis.document?.visibilityState === 'hidden'

/**
 * The sign-in in the system browser: opens the OAuth address with a new state, then after 1 s
 * asks for the state's profile until it is there (8001: again after 1 s; while the page is
 * hidden it only re-checks every 100 ms), and logs in with the state. Another code fails with
 * the service's msg.
 */
export async function loginWithBrowser(options: BrowserSignInOptions = {}): Promise<AuthRecord> {
  const native = options.native ?? useNativeApi()
  const pause = options.wait ?? wait
  const hidden = options.hidden ?? documentHidden
  const state = await native.showGoogleLoginModal(new URL(kOAuthAuthorizePath, serviceBaseUrl()).href)
  options.onState?.(state)
  await pause(kFirstPollDelayMs, options.signal)
  for (;;) {
    if (hidden()) {
      await pause(kHiddenRecheckMs, options.signal)
      continue
    }
    const answer = await serviceEnvelope('POST', 'user/oauth/profile', { state }, { auth: false, signal: options.signal })
    if (answer.code === kSuccessCode) break
    if (answer.code !== kOAuthPendingCode) throw new ServiceError(answer.msg || `请求失败（${answer.code}）`, answer.code)
    await pause(kPollDelayMs, options.signal)
  }
  const fields = await loginFields(native)
  return acceptLogin(await serviceRequest('POST', 'user/login/google', { state, ...fields }, { auth: false, signal: options.signal }))
}

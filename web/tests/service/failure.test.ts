// @vitest-environment jsdom
import axios, { AxiosError, CanceledError } from 'axios'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setLanguage } from '../../src/shared/appSetting'
import { kServiceUrlKey } from '../../src/service/address'
import { sendChatMessage } from '../../src/service/chatStream'
import { serviceClient, serviceRequest, setServiceClient } from '../../src/service/client'
import { ServiceError } from '../../src/service/envelope'
import {
  failureDetail,
  kServiceHttpFailure,
  kServiceTimedOut,
  kServiceUnreachable,
  serviceFailure,
  shownFailure,
  ServiceUnreachableError,
} from '../../src/service/failure'
import { loadModelCatalogue } from '../../src/settings/modelCatalogue'

const config = { headers: new axios.AxiosHeaders() } as never
const desktopText = "Couldn't resolve host name: Could not resolve host: tessaly.ai"

describe('serviceFailure', () => {
  it.each([
    ['the desktop plug-in rejects with its text', desktopText, kServiceUnreachable, desktopText],
    ['the plug-in reports a time-out', 'Timeout was reached', kServiceTimedOut, 'Timeout was reached'],
    ['the browser client finds no answer', new AxiosError('Network Error', 'ERR_NETWORK', config), kServiceUnreachable, 'Network Error'],
    ['the client time-out', new AxiosError('timeout of 30000ms exceeded', 'ECONNABORTED', config), kServiceTimedOut, 'timeout of 30000ms exceeded'],
    [
      'an HTTP failure without envelope',
      new AxiosError('Request failed with status code 502', 'ERR_BAD_RESPONSE', config, null, { status: 502 } as never),
      kServiceHttpFailure,
      'HTTP 502: Request failed with status code 502',
    ],
    ['fetch gets no answer', new TypeError('Failed to fetch'), kServiceUnreachable, 'Failed to fetch'],
  ])('%s', (_name, error, message, detail) => {
    const failure = serviceFailure(error)
    expect(failure).toBeInstanceOf(ServiceUnreachableError)
    expect((failure as Error).message).toBe(message)
    expect(failureDetail(failure)).toBe(detail)
  })

  it.each([
    ['the service msg', new ServiceError('验证码错误', 0)],
    ['a cancellation', new CanceledError('请求已取消')],
    ['an abort', Object.assign(new Error('Aborted'), { name: 'AbortError' })],
    ['an error of the page', new Error('请输入有效的邮箱地址')],
  ])('%s passes unchanged', (_name, error) => {
    expect(serviceFailure(error)).toBe(error)
    expect(failureDetail(error)).toBe('')
  })
})

describe('every service call tells a transport failure in the user words', () => {
  beforeEach(() => {
    setLanguage('zh-CN')
    localStorage.setItem(kServiceUrlKey, 'http://127.0.0.1:9/api/')
  })
  afterEach(() => {
    setServiceClient(undefined)
    setLanguage('system')
    localStorage.clear()
  })

  function failWith(error: unknown) {
    setServiceClient(undefined)
    serviceClient().defaults.adapter = async () => {
      throw error
    }
  }

  it.each([
    ['in the window', desktopText],
    ['in a browser', new AxiosError('Network Error', 'ERR_NETWORK', config)],
  ])('requests and the streamed chat %s', async (_name, raw) => {
    failWith(raw)
    const request = await serviceRequest('POST', 'user/email/code', { email: 'a@b.c' }, { auth: false }).catch((error: unknown) => error)
    const chat = await sendChatMessage({}, { onLine: () => {} }).catch((error: unknown) => error)
    for (const failure of [request, chat]) {
      expect(shownFailure(failure)).toEqual({ text: kServiceUnreachable, detail: typeof raw === 'string' ? raw : 'Network Error' })
    }
  })

  it('the API console catalogue, and the English text', async () => {
    setLanguage('en-US')
    const failure = await loadModelCatalogue(async () => {
      throw new TypeError('Failed to fetch')
    }).catch((error: unknown) => error)
    expect(shownFailure(failure)).toEqual({ text: 'Cannot reach the service. Check your network or the service address.', detail: 'Failed to fetch' })
  })
})

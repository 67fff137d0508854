// @vitest-environment jsdom
import axios, { type InternalAxiosRequestConfig } from 'axios'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defaultServiceUrl, kServiceUrlKey, serviceBaseUrl, setServiceBaseUrl } from '../../src/service/address'
import { serviceClient, serviceRequest, setServiceClient } from '../../src/service/client'
import { authRecord, dismissSignIn, signedIn, signInReason, signInRequested, signOut } from '../../src/service/session'

describe('service address', () => {
  afterEach(() => localStorage.clear())

  it('the stored address wins over the default; an invalid one is refused and an empty one resets', () => {
    expect(serviceBaseUrl()).toBe(defaultServiceUrl())
    setServiceBaseUrl('http://127.0.0.1:8787/api')
    expect(serviceBaseUrl()).toBe('http://127.0.0.1:8787/api/')
    expect(() => setServiceBaseUrl('javascript:alert(1)')).toThrow('服务地址无效')
    expect(serviceBaseUrl()).toBe('http://127.0.0.1:8787/api/')
    localStorage.setItem(kServiceUrlKey, 'not a url')
    expect(serviceBaseUrl()).toBe(defaultServiceUrl())
    setServiceBaseUrl('')
    expect(localStorage.getItem(kServiceUrlKey)).toBeNull()
  })
})

describe('serviceRequest', () => {
  let seen: InternalAxiosRequestConfig[] = []
  beforeEach(() => {
    localStorage.setItem(kServiceUrlKey, 'http://127.0.0.1:9/api/')
    dismissSignIn()
  })
  afterEach(() => {
    setServiceClient(undefined)
    signOut()
    localStorage.clear()
  })

  // The page's own client (its interceptors included) with the transport replaced.
  function serve(data: unknown, status = 200) {
    seen = []
    setServiceClient(undefined)
    serviceClient().defaults.adapter = async (config) => {
      seen.push(config)
      const response = { data, status, statusText: status >= 400 ? 'ERR' : 'OK', headers: {}, config }
      if (status >= 400) throw new axios.AxiosError(`Request failed with status code ${status}`, 'ERR_BAD_REQUEST', config, null, response)
      return response
    }
  }

  it.each([
    ['success answers data', { code: 1, msg: '', data: { a: 1 } }, 200, { a: 1 }, false],
    ['another code fails with msg', { code: 0, msg: '余额不足', data: null }, 200, '余额不足', false],
    ['401 drops the token and asks for sign-in', { code: 401, msg: '请先登录', data: null }, 200, '请先登录', true],
    ['an HTTP error carrying an envelope fails with its msg', { code: 401, msg: '登录已过期', data: null }, 401, '登录已过期', true],
    ['an answer that is no envelope fails', '<html>', 200, '服务返回了无效的数据', false],
  ])('%s', async (_name, data, status, expected, signIn) => {
    signedIn({ token: 'tok', user: null })
    serve(data, status)
    const result = await serviceRequest('GET', 'user/info').then(
      (value) => value,
      (error: Error) => error.message,
    )
    expect(result).toEqual(expected)
    expect(signInRequested.value).toBe(signIn)
    expect(authRecord.value === null).toBe(signIn)
    if (signIn) expect(signInReason.value).toBe(expected)
    expect(seen[0]!.baseURL).toBe('http://127.0.0.1:9/api/')
    expect(seen[0]!.headers.Authorization).toBe('Bearer tok')
  })

  it('an anonymous request carries no token', async () => {
    signedIn({ token: 'tok', user: null })
    serve({ code: 1, msg: '', data: null })
    await serviceRequest('POST', 'user/login/email', {}, { auth: false })
    expect(seen[0]!.headers.Authorization).toBeUndefined()
  })
})

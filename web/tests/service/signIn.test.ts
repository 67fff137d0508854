import axios from 'axios'
import { afterEach, describe, expect, it } from 'vitest'
import type { NativeApi } from '../../src/host/native'
import { setServiceClient } from '../../src/service/client'
import { authRecord, signOut } from '../../src/service/session'
import { loginWithBrowser, loginWithEmail } from '../../src/service/signIn'

const native: NativeApi = {
  isDesktop: true,
  openURL: async () => true,
  getDeviceId: async () => 'LINUX_ABC',
  getPushRegisterId: async () => null,
  getQuickLoginState: async () => false,
  showGoogleLoginModal: async (url) => {
    opened.push(url)
    return 'state-1'
  },
}
let opened: string[] = []

// A service answering from a script: each request takes the next answer of its path.
function service(script: Record<string, Array<{ code: number; msg?: string; data?: unknown }>>) {
  const log: Array<{ url: string; body: unknown; auth: unknown }> = []
  setServiceClient(
    axios.create({
      adapter: async (config) => {
        log.push({ url: config.url!, body: JSON.parse((config.data as string) ?? '{}'), auth: config.headers?.Authorization })
        const answer = script[config.url!]!.shift()!
        return { data: { msg: '', data: null, ...answer }, status: 200, statusText: 'OK', headers: {}, config }
      },
    }),
  )
  return log
}

afterEach(() => {
  setServiceClient(undefined)
  signOut()
  opened = []
})

describe('sign-in in the system browser', () => {
  // Poll answers, page visibility per check, and the outcome.
  it.each<[string, number[], boolean[], string]>([
    ['success at once', [1], [], 'ok'],
    ['8001 twice, then success', [8001, 8001, 1], [], 'ok'],
    ['another code fails with its msg', [8001, 5002], [], '授权失败'],
    ['hidden: re-checks every 100 ms without asking', [1], [true, true, true, false], 'ok'],
  ])('%s', async (_name, codes, hiddenChecks, outcome) => {
    const log = service({
      'user/oauth/profile': codes.map((code) => ({ code, msg: code === 5002 ? '授权失败' : '等待' })),
      'user/login/google': [{ code: 1, data: { token: 'tok', user: { email: 'g@example.test' } } }],
    })
    const waits: number[] = []
    const hidden = [...hiddenChecks]
    const result = await loginWithBrowser({
      native,
      wait: async (ms) => void waits.push(ms),
      hidden: () => hidden.shift() ?? false,
    }).then(
      () => 'ok',
      (error: Error) => error.message,
    )
    expect(result).toBe(outcome)
    expect(opened[0]).toMatch(/\/oauth\/google\/authorize$/)
    const polls = log.filter((entry) => entry.url === 'user/oauth/profile')
    expect(polls.length).toBe(codes.length)
    expect(polls.every((p) => (p.body as { state: string }).state === 'state-1')).toBe(true)
    const pendingPolls = codes.filter((code) => code === 8001).length
    expect(waits).toEqual([1000, ...hiddenChecks.filter(Boolean).map(() => 100), ...Array(pendingPolls).fill(1000)])
    if (outcome === 'ok') {
      expect(log.at(-1)).toEqual({ url: 'user/login/google', body: { state: 'state-1', deviceId: 'LINUX_ABC', pushRegisterId: null }, auth: undefined })
      expect(authRecord.value?.token).toBe('tok')
    } else {
      expect(authRecord.value).toBeNull()
    }
  })
})

describe('sign-in by e-mail code', () => {
  it('sends the device fields; a refused code leaves the user signed out with the service text', async () => {
    const log = service({ 'user/login/email': [{ code: 0, msg: '验证码错误' }, { code: 1, data: { token: 't2', user: null } }] })
    await expect(loginWithEmail('a@example.test', '1', native)).rejects.toThrow('验证码错误')
    expect(authRecord.value).toBeNull()
    await loginWithEmail('a@example.test', '123456', native)
    expect(log[1]!.body).toEqual({ email: 'a@example.test', code: '123456', deviceId: 'LINUX_ABC', pushRegisterId: null })
    expect(authRecord.value?.token).toBe('t2')
  })
})

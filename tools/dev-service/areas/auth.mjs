// Sign-in: e-mail code login, the browser (OAuth) sign-in polled by state, the user record.
import { createHash, randomBytes } from 'node:crypto'
import { envelope, failure, kOAuthPending } from '../lib/http.mjs'

const kDefaultCode = '123456'

/**
 * An account's id, the same for every sign-in of one address (as the hosted service keeps one
 * account per address): UUID-shaped, from the lower-cased address.
 */
export function userId(email) {
  const hex = createHash('sha256').update(String(email).trim().toLowerCase()).digest('hex')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 32)}`
}

export function createAuthArea(service) {
  const tokens = new Map() // token → user
  const oauth = new Map() // state → {done, email, polls}
  const settings = () => service.scenario.auth ?? {}

  function issue(email, via, body) {
    const token = randomBytes(24).toString('hex')
    const user = { id: userId(email), email, nickname: email.split('@')[0], via, deviceId: body.deviceId ?? null }
    tokens.set(token, user)
    return { token, user }
  }

  function loginFields(body) {
    // Every login request names the device; the answer refuses one that does not.
    if (typeof body.deviceId !== 'string' || body.deviceId === '') return '缺少设备标识'
    if (!('pushRegisterId' in body)) return '缺少推送标识'
    return undefined
  }

  const area = {
    name: 'auth',
    userOf(request) {
      const header = request.headers.authorization ?? ''
      const token = /^Bearer\s+(.+)$/i.exec(header)?.[1]
      return token ? tokens.get(token) : undefined
    },
    /** Marks the browser sign-in of `state` as finished (what the OAuth page does). */
    completeOAuth(state, email = 'browser.user@example.test') {
      const entry = oauth.get(state) ?? { polls: 0 }
      oauth.set(state, { ...entry, done: true, email })
    },
    reset() {
      oauth.clear()
    },
    routes: {
      'POST user/email/code': async (ctx) => {
        const body = await ctx.json()
        if (typeof body.email !== 'string' || !body.email.includes('@')) return failure(ctx.response, 0, '邮箱格式不正确')
        envelope(ctx.response, { sent: true })
      },
      'POST user/login/email': async (ctx) => {
        const body = await ctx.json()
        const missing = loginFields(body)
        if (missing) return failure(ctx.response, 0, missing)
        if (typeof body.email !== 'string' || !body.email.includes('@')) return failure(ctx.response, 0, '邮箱格式不正确')
        if (String(body.code ?? '') !== (settings().code ?? kDefaultCode)) return failure(ctx.response, 0, '验证码错误')
        envelope(ctx.response, issue(body.email, 'email', body))
      },
      // The page opens this address in the system browser with ?state=…; visiting it finishes the
      // sign-in of that state unless the scenario holds it.
      'GET oauth/google/authorize': async (ctx) => {
        const state = ctx.url.searchParams.get('state') ?? ''
        if (state && !settings().holdOAuth) area.completeOAuth(state)
        ctx.response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
        ctx.response.end('<!DOCTYPE html><meta charset="utf-8"><title>Sign-in</title><p>登录完成，请回到应用。</p>')
      },
      'POST user/oauth/profile': async (ctx) => {
        const body = await ctx.json()
        const entry = oauth.get(body.state) ?? { polls: 0, done: false }
        entry.polls += 1
        oauth.set(body.state, entry)
        if (settings().oauthError) return failure(ctx.response, 0, settings().oauthError)
        if (!entry.done || entry.polls <= (settings().pendingPolls ?? 0)) return failure(ctx.response, kOAuthPending, '等待授权')
        envelope(ctx.response, { email: entry.email, name: entry.email.split('@')[0] })
      },
      'POST user/login/google': async (ctx) => {
        const body = await ctx.json()
        const missing = loginFields(body)
        if (missing) return failure(ctx.response, 0, missing)
        const entry = oauth.get(body.state)
        if (!entry?.done) return failure(ctx.response, 0, '授权已失效，请重新登录')
        oauth.delete(body.state)
        envelope(ctx.response, issue(entry.email, 'google', body))
      },
      'GET user/info': { auth: true, handler: (ctx) => envelope(ctx.response, ctx.user) },
      'POST user/logout': {
        auth: true,
        handler: (ctx) => {
          const token = /^Bearer\s+(.+)$/i.exec(ctx.request.headers.authorization ?? '')?.[1]
          tokens.delete(token)
          envelope(ctx.response, null)
        },
      },
    },
  }
  return area
}

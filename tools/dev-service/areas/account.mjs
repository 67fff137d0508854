// The API account of the signed-in user, as the API console shows it: usage statistics and
// request records, the wallet with its top-up orders, and API keys (list, create or rename,
// delete). Every route needs a signed-in user; state is kept per e-mail address.
//
// Scenario `account`: {usage: [records], balance, giftBalance, orders: [orders], keys: [keys]}
// seeds the state of every user.
import { randomBytes } from 'node:crypto'
import { envelope, failure } from '../lib/http.mjs'

export const kDefaultUsage = [
  { id: 'u3', time: '2026-03-02 09:15:00', model: 'claude-sonnet-4-5', format: 'messages', input_tokens: 1200, output_tokens: 640, cost: '0.013200', status: 200 },
  { id: 'u2', time: '2026-03-01 18:40:12', model: 'gpt-5.1', format: 'responses', input_tokens: 800, output_tokens: 300, cost: '0.004000', status: 200 },
  { id: 'u1', time: '2026-03-01 18:39:50', model: 'gpt-5.1', format: 'responses', input_tokens: 20, output_tokens: 0, cost: '0', status: 401 },
]

/** The form in which a key is listed: its start and end, never the whole key. */
export function maskKey(key) {
  return `${key.slice(0, 7)}…${key.slice(-4)}`
}

function sum(list, field) {
  return list.reduce((total, record) => total + (Number(record[field]) || 0), 0)
}

export function createAccountArea(service) {
  const accounts = new Map() // e-mail → {usage, balance, giftBalance, orders, keys}
  const settings = () => service.scenario.account ?? {}
  let sequence = 0

  function account(user) {
    const email = user.email
    if (!accounts.has(email)) {
      const seed = settings()
      accounts.set(email, {
        usage: structuredClone(seed.usage ?? kDefaultUsage),
        balance: String(seed.balance ?? '12.5000'),
        giftBalance: String(seed.giftBalance ?? '1.0000'),
        orders: structuredClone(seed.orders ?? []),
        keys: structuredClone(seed.keys ?? []),
      })
    }
    return accounts.get(email)
  }

  const listed = (key) => ({ id: key.id, name: key.name, key: maskKey(key.key), created_at: key.created_at, last_used_at: key.last_used_at ?? null })
  const signedIn = (handler) => ({ auth: true, handler })

  return {
    name: 'account',
    reset() {
      accounts.clear()
    },
    /** The whole keys issued to the user of `email` (tests use them with the relay). */
    keysOf(email) {
      return (accounts.get(email)?.keys ?? []).map((key) => key.key)
    },
    routes: {
      'GET api/usage/stat': signedIn((ctx) => {
        const usage = account(ctx.user).usage
        envelope(ctx.response, {
          requests: usage.length,
          input_tokens: sum(usage, 'input_tokens'),
          output_tokens: sum(usage, 'output_tokens'),
          cost: sum(usage, 'cost').toFixed(6),
        })
      }),
      'GET api/usage/list': signedIn((ctx) => {
        const usage = account(ctx.user).usage
        const page = Math.max(1, Number(ctx.url.searchParams.get('page')) || 1)
        const size = Math.min(100, Math.max(1, Number(ctx.url.searchParams.get('size')) || 20))
        envelope(ctx.response, { list: usage.slice((page - 1) * size, page * size), total: usage.length, page, size })
      }),
      'GET wallet/info': signedIn((ctx) => {
        const { balance, giftBalance } = account(ctx.user)
        envelope(ctx.response, { balance, gift_balance: giftBalance, currency: 'USD' })
      }),
      'GET wallet/order/list': signedIn((ctx) => envelope(ctx.response, { list: account(ctx.user).orders })),
      'POST wallet/order/add': signedIn(async (ctx) => {
        const body = await ctx.json()
        const amount = Number(body.amount)
        if (!Number.isFinite(amount) || amount <= 0 || amount > 10_000) return failure(ctx.response, 0, '充值金额无效')
        sequence += 1
        const order = {
          id: `order-${sequence}`,
          amount: amount.toFixed(2),
          status: 'pending',
          time: new Date().toISOString(),
          pay_url: `${service.url}/api/wallet/pay?order=order-${sequence}`,
        }
        account(ctx.user).orders.unshift(order)
        envelope(ctx.response, order)
      }),
      // The payment page the top-up opens in the system browser: visiting it pays the order.
      'GET wallet/pay': (ctx) => {
        const id = ctx.url.searchParams.get('order') ?? ''
        for (const entry of accounts.values()) {
          const order = entry.orders.find((item) => item.id === id)
          if (!order || order.status !== 'pending') continue
          order.status = 'paid'
          entry.balance = (Number(entry.balance) + Number(order.amount)).toFixed(4)
        }
        ctx.response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
        ctx.response.end('<!DOCTYPE html><meta charset="utf-8"><title>Top-up</title><p>充值完成，请回到应用。</p>')
      },
      'GET api/key/list': signedIn((ctx) => envelope(ctx.response, { list: account(ctx.user).keys.map(listed) })),
      'POST api/key/save': signedIn(async (ctx) => {
        const body = await ctx.json()
        const name = typeof body.name === 'string' ? body.name.trim() : ''
        if (name === '' || name.length > 64) return failure(ctx.response, 0, '密钥名称无效')
        const keys = account(ctx.user).keys
        if (body.id !== undefined && body.id !== null && body.id !== '') {
          const found = keys.find((key) => key.id === body.id)
          if (!found) return failure(ctx.response, 0, '密钥不存在')
          found.name = name
          return envelope(ctx.response, listed(found))
        }
        sequence += 1
        const created = { id: `key-${sequence}`, name, key: `sk-qvx-${randomBytes(20).toString('hex')}`, created_at: new Date().toISOString() }
        keys.push(created)
        // The whole key is answered once, when it is created.
        envelope(ctx.response, { ...listed(created), key: created.key })
      }),
      'POST api/key/del': signedIn(async (ctx) => {
        const body = await ctx.json()
        const keys = account(ctx.user).keys
        const at = keys.findIndex((key) => key.id === body.id)
        if (at === -1) return failure(ctx.response, 0, '密钥不存在')
        keys.splice(at, 1)
        envelope(ctx.response, null)
      }),
    },
  }
}

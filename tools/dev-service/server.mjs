// The local development service: answers the page's hosted-service API under /api/, the model
// relay's upstream under /relay/, control requests under /__dev/, and serves the built page as
// the hosted site. Every request is recorded; scenarios script what the areas answer.
//
//   const service = await startDevService({ port: 0, site: 'web/dist', scenario: 'default' })
//   service.apiBase          // "http://127.0.0.1:<port>/api/"
//   service.useScenario('tool-call')
//   service.requests         // the request log
//   await service.close()
import { createServer } from 'node:http'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { corsHeaders, failure, kNotLoggedIn, parseJson, readBody, sendJson } from './lib/http.mjs'
import { createAccountArea } from './areas/account.mjs'
import { createAuthArea } from './areas/auth.mjs'
import { createChatArea } from './areas/chat.mjs'
import { createModelsArea } from './areas/models.mjs'
import { createRelayArea } from './areas/relay.mjs'
import { createToolCallbackArea } from './areas/toolCallbacks.mjs'
import { createUploadsArea } from './areas/uploads.mjs'
import { createUpdatesArea } from './areas/updates.mjs'
import { createMcpArea } from './areas/mcp.mjs'
import { createSkillsArea } from './areas/skills.mjs'
import { createTestMcpArea } from './areas/testMcp.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
export const kScenarioDir = join(here, 'scenarios')

// Areas in the order their routes are looked up; each is a factory (service) → area with
// `routes` ({"METHOD path": handler or {handler, auth}}), optional `prefix` + `handle`, and
// optional `reset`, `start` (awaited once before the service listens) and `close`.
export const kAreas = [createAuthArea, createModelsArea, createChatArea, createToolCallbackArea, createUploadsArea, createRelayArea, createAccountArea, createUpdatesArea, createSkillsArea, createTestMcpArea, createMcpArea]

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
}

const kRedacted = new Set(['authorization', 'cookie', 'x-api-key', 'x-goog-api-key'])

// Gemini clients may send the API key as the query parameter "key".
const kRedactedQuery = new Set(['key'])

function redactQuery(params) {
  const out = {}
  for (const [name, value] of params) out[name] = kRedactedQuery.has(name) ? '[redacted]' : value
  return out
}

function redactHeaders(headers) {
  const out = {}
  for (const [name, value] of Object.entries(headers)) out[name] = kRedacted.has(name) ? '[redacted]' : value
  return out
}

/** Loads a scenario: a name of scenarios/<name>.mjs, or a scenario object as it is. */
export async function loadScenario(scenario) {
  if (scenario && typeof scenario === 'object') return scenario
  const name = String(scenario ?? 'default')
  if (!/^[\w-]+$/.test(name)) throw new Error(`invalid scenario name: ${name}`)
  const file = join(kScenarioDir, `${name}.mjs`)
  if (!existsSync(file)) throw new Error(`no scenario named ${name}`)
  const module = await import(new URL(`file://${file}`).href)
  return { name, ...module.default }
}

export async function startDevService({ port = 0, host = '127.0.0.1', site, scenario = 'default', log } = {}) {
  const siteRoot = site ? resolve(site) : undefined
  const service = {
    requests: [],
    scenario: await loadScenario(scenario),
    log,
    url: '',
    apiBase: '',
    areas: {},
    async useScenario(next) {
      service.scenario = await loadScenario(next)
      for (const area of Object.values(service.areas)) area.reset?.()
    },
    /** The requests whose path (below /api/ or /relay/) is `path`. */
    requestsTo(path) {
      return service.requests.filter((entry) => entry.route === path)
    },
  }
  for (const make of kAreas) {
    const area = make(service)
    service.areas[area.name] = area
  }
  for (const area of Object.values(service.areas)) area.reset?.()
  await Promise.all(Object.values(service.areas).map((area) => area.start?.()))

  const routes = new Map()
  for (const area of Object.values(service.areas)) {
    for (const [key, route] of Object.entries(area.routes ?? {})) {
      routes.set(key, typeof route === 'function' ? { handler: route, auth: false } : route)
    }
  }

  async function control(request, response, path) {
    if (request.method === 'GET' && path === 'requests') return sendJson(response, service.requests)
    if (request.method === 'POST' && path === 'scenario') {
      const body = parseJson(await readBody(request))
      await service.useScenario(body.name ?? body.scenario ?? body)
      return sendJson(response, { scenario: service.scenario.name ?? null })
    }
    if (request.method === 'POST' && path === 'reset') {
      service.requests.length = 0
      await service.useScenario(service.scenario)
      return sendJson(response, { ok: true })
    }
    sendJson(response, { error: 'unknown control request' }, 404)
  }

  function serveSite(request, response, pathname) {
    if (!siteRoot || !existsSync(siteRoot)) {
      response.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('no site folder')
      return
    }
    const path = normalize(decodeURIComponent(pathname))
    let file = join(siteRoot, path === '/' ? 'index.html' : path)
    if (!file.startsWith(siteRoot) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      if (extname(path) !== '' && !path.endsWith('.html')) {
        response.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('not found')
        return
      }
      file = join(siteRoot, 'index.html')
    }
    response.writeHead(200, { 'content-type': kTypes[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' })
    response.end(readFileSync(file))
  }

  async function handle(request, response) {
    const url = new URL(request.url, 'http://127.0.0.1')
    for (const [name, value] of Object.entries(corsHeaders(request))) response.setHeader(name, value)
    if (request.method === 'OPTIONS') {
      response.writeHead(204).end()
      return
    }
    if (url.pathname.startsWith('/__dev/')) return control(request, response, url.pathname.slice('/__dev/'.length))

    const api = url.pathname.startsWith('/api/')
    const prefixed = Object.values(service.areas).find((area) => area.prefix && url.pathname.startsWith(area.prefix))
    if (!api && !prefixed) return serveSite(request, response, url.pathname)

    const route = api ? url.pathname.slice('/api/'.length) : url.pathname.slice(prefixed.prefix.length)
    const entry = {
      seq: service.requests.length + 1,
      time: new Date().toISOString(),
      method: request.method,
      area: api ? undefined : prefixed.name,
      route,
      query: redactQuery(url.searchParams),
      origin: request.headers.origin ?? null,
      headers: redactHeaders(request.headers),
      body: undefined,
      status: 0,
    }
    service.requests.push(entry)
    response.on('finish', () => {
      entry.status = response.statusCode
      service.log?.(`${entry.method} ${url.pathname} ${entry.status}`)
    })

    const ctx = {
      request,
      response,
      url,
      route,
      entry,
      service,
      bytes: undefined,
      async body() {
        ctx.bytes ??= await readBody(request)
        return ctx.bytes
      },
      async json() {
        const value = parseJson(await ctx.body())
        entry.body = value
        return value
      },
      user: service.areas.auth.userOf(request),
    }
    if (prefixed) return prefixed.handle(ctx)

    const found = routes.get(`${request.method} ${route}`)
    if (!found) return failure(response, 404, `unknown API path: ${route}`, 404)
    if (found.auth && !ctx.user) return failure(response, kNotLoggedIn, '请先登录')
    return found.handler(ctx)
  }

  const server = createServer((request, response) => {
    handle(request, response).catch((error) => {
      if (response.headersSent) {
        response.destroy(error)
        return
      }
      sendJson(response, { code: 0, msg: String(error?.message ?? error), data: null }, error?.status ?? 500)
    })
  })
  const sockets = new Set()
  server.on('connection', (socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
  })
  await new Promise((done, fail) => {
    server.once('error', fail)
    server.listen(port, host, done)
  })
  service.port = server.address().port
  service.url = `http://${host}:${service.port}`
  service.apiBase = `${service.url}/api/`
  service.relayBase = `${service.url}/relay`
  service.close = async () => {
    for (const area of Object.values(service.areas)) area.reset?.()
    await Promise.all(Object.values(service.areas).map((area) => area.close?.()))
    await new Promise((done) => {
      for (const socket of sockets) socket.destroy()
      server.close(() => done())
    })
  }
  return service
}

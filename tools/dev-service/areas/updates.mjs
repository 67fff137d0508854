// The version check and the installer it offers: "app/version/check" answers whether a newer
// client exists; the installer (a .deb) is served over HTTPS by a server of its own whose
// certificate comes from a test authority made at first use (openssl). Clients trust that
// authority through its PEM file (`GET /__update/ca` names it). "statistics/report" records the
// page's usage events.
//
// Scenario key `updates`:
//   offer: false | { force, message, version, filename, size, chunk, delayMs, url, shortBy, status }
//     filename  the installer's name (default "quorvaneai_9.9.9_amd64.deb")
//     size      its length in bytes (default 262144); chunk/delayMs pace the body
//     shortBy   send that many bytes fewer than the announced length
//     status    answer the installer with that HTTP status instead
//     download  false: offer only the download page (no installer URL)
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { envelope, sendJson } from '../lib/http.mjs'

export const kInstallerName = 'quorvaneai_9.9.9_amd64.deb'
export const kInstallerSize = 262144

function openssl(dir, args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] })
}

/** A test authority and a certificate for 127.0.0.1 and localhost signed by it, in a new folder. */
export function makeTestAuthority() {
  const dir = mkdtempSync(join(tmpdir(), 'qvx-update-ca-'))
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
  openssl(dir, ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quorvane Development Test Authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
  openssl(dir, ['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'])
  writeFileSync(join(dir, 'server.ext'), 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n')
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'])
  return {
    dir,
    caFile: join(dir, 'ca.pem'),
    ca: readFileSync(join(dir, 'ca.pem'), 'utf8'),
    key: readFileSync(join(dir, 'server.key')),
    cert: readFileSync(join(dir, 'server.pem')),
  }
}

/** The installer's bytes: a recognisable pattern, so a client can check what it stored. */
export function installerBytes(size) {
  const bytes = Buffer.alloc(size)
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 7 + 3) & 0xff
  return bytes
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export function createUpdatesArea(service) {
  let tls
  let server
  let starting
  const sockets = new Set()

  const offer = () => service.scenario.updates?.offer

  async function installerServer() {
    if (server) return server
    starting ??= (async () => {
      tls = makeTestAuthority()
      const https = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
        serveInstaller(request, response).catch((error) => response.destroy(error))
      })
      https.on('connection', (socket) => {
        sockets.add(socket)
        socket.on('close', () => sockets.delete(socket))
      })
      await new Promise((done, fail) => {
        https.once('error', fail)
        https.listen(0, '127.0.0.1', done)
      })
      server = https
      return https
    })()
    return starting
  }

  function installerBase() {
    return `https://127.0.0.1:${server.address().port}/installers/`
  }

  async function serveInstaller(request, response) {
    const settings = offer() || {}
    const name = decodeURIComponent(new URL(request.url, 'https://127.0.0.1').pathname.replace(/^\/installers\//, ''))
    service.requests.push({ seq: service.requests.length + 1, time: new Date().toISOString(), method: request.method, area: 'updates', route: `installers/${name}`, query: {}, origin: null, headers: {}, body: undefined, status: settings.status ?? 200 })
    if (settings.status) {
      response.writeHead(settings.status, { 'content-type': 'text/plain' }).end('unavailable')
      return
    }
    const bytes = installerBytes(settings.size ?? kInstallerSize)
    const sent = bytes.subarray(0, bytes.length - (settings.shortBy ?? 0))
    response.writeHead(200, { 'content-type': 'application/vnd.debian.binary-package', 'content-length': bytes.length })
    const chunk = settings.chunk ?? 32768
    for (let at = 0; at < sent.length; at += chunk) {
      if (!response.write(sent.subarray(at, at + chunk))) await new Promise((resolve) => response.once('drain', resolve))
      if (settings.delayMs) await sleep(settings.delayMs)
    }
    if (sent.length < bytes.length) response.destroy()
    else response.end()
  }

  return {
    name: 'updates',
    prefix: '/__update/',
    async handle(ctx) {
      if (ctx.request.method === 'GET' && ctx.route === 'ca') {
        await installerServer()
        return sendJson(ctx.response, { caFile: tls.caFile, ca: tls.ca, installerBase: installerBase() })
      }
      sendJson(ctx.response, { error: 'unknown update request' }, 404)
    },
    routes: {
      'POST app/version/check': async (ctx) => {
        const body = await ctx.json()
        const settings = offer()
        if (!settings) return envelope(ctx.response, { upgrade: false, force: false, version: body.version ?? '', compare: 0 })
        const filename = settings.filename ?? kInstallerName
        const site = `${service.url}/download`
        let download
        if (settings.download !== false) {
          await installerServer()
          download = installerBase() + encodeURIComponent(filename)
        }
        envelope(ctx.response, {
          upgrade: true,
          force: settings.force === true,
          url: settings.url ?? site,
          filename: settings.download === false ? undefined : filename,
          download,
          message: settings.message ?? '修复了若干问题。\n提升了稳定性。',
          version: settings.version ?? '9.9.9',
          compare: 1,
        })
      },
      'POST statistics/report': async (ctx) => {
        await ctx.json()
        envelope(ctx.response, null)
      },
    },
    async close() {
      for (const socket of sockets) socket.destroy()
      if (server) await new Promise((done) => server.close(() => done()))
      server = undefined
      starting = undefined
      if (tls) rmSync(tls.dir, { recursive: true, force: true })
      tls = undefined
    },
  }
}

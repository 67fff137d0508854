// Small HTTP helpers shared by the areas: the service envelope, JSON bodies, CORS, multipart.

/** Envelope code of a successful answer. */
export const kSuccess = 1
/** Envelope code of a request that needs a signed-in user. */
export const kNotLoggedIn = 401
/** Envelope code of the OAuth profile poll while the browser sign-in is not finished. */
export const kOAuthPending = 8001

export function envelope(response, data = null, { code = kSuccess, msg = 'success', status = 200 } = {}) {
  sendJson(response, { code, msg, data }, status)
}

export function failure(response, code, msg, status = 200) {
  envelope(response, null, { code, msg, status })
}

export function sendJson(response, value, status = 200, headers = {}) {
  const body = Buffer.from(JSON.stringify(value))
  response.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': body.length, ...headers })
  response.end(body)
}

export async function readBody(request, limit = 64 * 1024 * 1024) {
  const chunks = []
  let size = 0
  for await (const chunk of request) {
    size += chunk.length
    if (size > limit) throw Object.assign(new Error('request body too large'), { status: 413 })
    chunks.push(chunk)
  }
  return Buffer.concat(chunks)
}

/** The JSON body of a request; {} when empty. Throws a 400 error on malformed JSON. */
export function parseJson(bytes) {
  if (bytes.length === 0) return {}
  try {
    return JSON.parse(bytes.toString('utf8'))
  } catch {
    throw Object.assign(new Error('malformed JSON body'), { status: 400 })
  }
}

const kLocalHosts = new Set(['localhost', '127.0.0.1', '[::1]'])

/** Whether a browser origin may read the answers: the app scheme and local web origins. */
export function allowedOrigin(origin) {
  if (!origin) return false
  if (origin === 'qvxapp://localhost') return true
  try {
    const url = new URL(origin)
    return (url.protocol === 'http:' || url.protocol === 'https:') && kLocalHosts.has(url.hostname) && url.username === ''
  } catch {
    return false
  }
}

export function corsHeaders(request) {
  const origin = request.headers.origin
  if (!allowedOrigin(origin)) return {}
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-credentials': 'true',
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'access-control-allow-headers': request.headers['access-control-request-headers'] ?? 'authorization, content-type',
    'access-control-max-age': '600',
    // The test MCP server's session header, read by the page's own remote MCP calls.
    'access-control-expose-headers': 'mcp-session-id',
    vary: 'origin',
  }
}

/**
 * The parts of a multipart/form-data body: [{name, filename, type, data}]. Throws a 400 error
 * when the content type has no boundary.
 */
export function parseMultipart(contentType, body) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? '')
  if (!match) throw Object.assign(new Error('multipart body without boundary'), { status: 400 })
  const boundary = Buffer.from(`--${match[1] ?? match[2]}`)
  const parts = []
  let start = body.indexOf(boundary)
  while (start !== -1) {
    const headerStart = start + boundary.length
    if (body.subarray(headerStart, headerStart + 2).toString() === '--') break
    const headerEnd = body.indexOf('\r\n\r\n', headerStart)
    if (headerEnd === -1) break
    const next = body.indexOf(boundary, headerEnd + 4)
    if (next === -1) break
    const head = body.subarray(headerStart, headerEnd).toString('utf8')
    const data = body.subarray(headerEnd + 4, next - 2)
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? ''
    const name = /\bname="([^"]*)"/i.exec(disposition)?.[1]
    const filename = /\bfilename="([^"]*)"/i.exec(disposition)?.[1]
    const type = /content-type:\s*([^\r\n]*)/i.exec(head)?.[1]
    parts.push({ name, filename, type, data })
    start = next
  }
  return parts
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

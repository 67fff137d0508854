import { invoke, toArrayBuffer } from './ipc'

export const kRequestCancelled = 'Request cancelled'

/** Options of the host's HTTP client that travel in the request's clientConfig only. */
export interface HttpClientOptions {
  maxRedirections?: number
  connectTimeout?: number
  proxy?: unknown
  danger?: unknown
}

export type HttpFetchInit = RequestInit & HttpClientOptions

export interface ClientConfig extends HttpClientOptions {
  method: string
  url: string
  headers: [string, string][]
  data: number[] | null
}

export interface ResponseHead {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
  rid: number
}

const kNullBodyStatus = new Set([101, 103, 204, 205, 304])

function cancelled(): Error {
  return new Error(kRequestCancelled)
}

class ReadonlyHeaders extends Headers {
  private sealed = false
  constructor(pairs: [string, string][]) {
    super()
    for (const [name, value] of pairs) super.append(name, value)
    this.sealed = true
  }
  override append(name: string, value: string): void {
    if (this.sealed) throw new TypeError('headers are read-only')
    super.append(name, value)
  }
  override set(name: string, value: string): void {
    if (this.sealed) throw new TypeError('headers are read-only')
    super.set(name, value)
  }
  override delete(name: string): void {
    if (this.sealed) throw new TypeError('headers are read-only')
    super.delete(name)
  }
}

function withHead(response: Response, head: ResponseHead, headers: Headers): Response {
  Object.defineProperty(response, 'url', { value: head.url, enumerable: true })
  Object.defineProperty(response, 'headers', { value: headers, enumerable: true })
  if (response.status !== head.status) {
    Object.defineProperty(response, 'status', { value: head.status, enumerable: true })
    Object.defineProperty(response, 'ok', { value: head.status >= 200 && head.status < 300, enumerable: true })
  }
  const clone = response.clone.bind(response)
  Object.defineProperty(response, 'clone', { value: () => withHead(clone(), head, headers) })
  return response
}

function bodyStream(bodyId: number, signal: AbortSignal | undefined, cancelBody: () => void): ReadableStream<Uint8Array> {
  let finished = false
  let onAbort: (() => void) | undefined
  const finish = () => {
    finished = true
    if (onAbort) signal?.removeEventListener('abort', onAbort)
  }
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (!signal) return
      onAbort = () => {
        if (finished) return
        finish()
        controller.error(cancelled())
        cancelBody()
      }
      signal.addEventListener('abort', onAbort)
    },
    async pull(controller) {
      let chunk: Uint8Array
      try {
        chunk = new Uint8Array(toArrayBuffer(await invoke('plugin:http|fetch_read_body', { rid: bodyId })))
      } catch (error) {
        if (finished) return
        finish()
        controller.error(error)
        cancelBody()
        return
      }
      if (finished) return
      if (chunk.length === 0 || chunk[chunk.length - 1] === 1) {
        finish()
        controller.close()
        return
      }
      controller.enqueue(chunk.slice(0, chunk.length - 1))
    },
    cancel() {
      finish()
      cancelBody()
    },
  })
}

function freeBody(bodyId: number): void {
  invoke('plugin:http|fetch_cancel_body', { rid: bodyId }).catch(() => {})
}

/** Resolves like `promise`, or to undefined as soon as `signal` fires. */
function abortable<T>(promise: Promise<T>, signal: AbortSignal | undefined): Promise<T | undefined> {
  if (!signal) return promise
  if (signal.aborted) return Promise.resolve(undefined)
  return new Promise<T | undefined>((resolve, reject) => {
    const onAbort = () => resolve(undefined)
    signal.addEventListener('abort', onAbort, { once: true })
    promise.then(
      (value) => {
        signal.removeEventListener('abort', onAbort)
        resolve(signal.aborted ? undefined : value)
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort)
        if (signal.aborted) resolve(undefined)
        else reject(error)
      },
    )
  })
}

/**
 * Sends one HTTP request through the host's HTTP client and answers a web Response whose
 * body streams from the host chunk by chunk. Rejects with Error("Request cancelled") when
 * the signal fires before the head arrives; a later abort errors the body stream and frees
 * the body on the host.
 */
export async function httpFetch(input: RequestInfo | URL, init: HttpFetchInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined
  if (signal?.aborted) throw cancelled()
  const { maxRedirections, connectTimeout, proxy, danger, ...requestInit } = init
  const headers = new Headers(requestInit.headers)
  const request = new Request(input, requestInit)
  const bytes = new Uint8Array(await request.arrayBuffer())
  request.headers.forEach((value, name) => {
    if (!headers.has(name)) headers.set(name, value)
  })
  if (signal?.aborted) throw cancelled()

  const clientConfig: ClientConfig = {
    method: request.method,
    url: request.url,
    headers: [...headers.entries()].map(([name, value]) => [name, String(value)]),
    data: bytes.length === 0 ? null : Array.from(bytes),
  }
  if (maxRedirections !== undefined) clientConfig.maxRedirections = maxRedirections
  if (connectTimeout !== undefined) clientConfig.connectTimeout = connectTimeout
  if (proxy !== undefined) clientConfig.proxy = proxy
  if (danger !== undefined) clientConfig.danger = danger

  const rid = await invoke<number>('plugin:http|fetch', { clientConfig })
  const cancelRequest = () => {
    invoke('plugin:http|fetch_cancel', { rid }).catch(() => {})
  }
  if (signal?.aborted) {
    cancelRequest()
    throw cancelled()
  }
  signal?.addEventListener('abort', cancelRequest, { once: true })

  const sending = invoke<ResponseHead>('plugin:http|fetch_send', { rid })
  const head = await abortable(sending, signal)
  if (head === undefined) {
    // The head may still arrive after the abort; its body is freed on the host then.
    sending.then((late) => freeBody(late.rid)).catch(() => {})
    throw cancelled()
  }
  let bodyCancelled = false
  const cancelBody = () => {
    if (bodyCancelled) return
    bodyCancelled = true
    freeBody(head.rid)
  }
  const body = kNullBodyStatus.has(head.status) ? null : bodyStream(head.rid, signal, cancelBody)
  const constructible = head.status >= 200 && head.status <= 599 ? head.status : 200
  const response = new Response(body, { status: constructible, statusText: head.statusText })
  return withHead(response, head, new ReadonlyHeaders(head.headers))
}

/** Host names of the desktop host's own schemes, which the web view serves itself. */
const kHostOwnHosts = new Set(['qvxapp.localhost', 'qvxipc.localhost'])

type Fetch = typeof globalThis.fetch

function urlText(input: RequestInfo | URL): string {
  if (typeof Request !== 'undefined' && input instanceof Request) return input.url
  if (input instanceof URL) return input.href
  return String(input)
}

/**
 * The page's global fetch in desktop mode: relative, blob: and data: URLs, the page's own
 * origin and the host's own hosts go to the web view's fetch; every other absolute http or
 * https URL goes through `send` (the host's HTTP client).
 */
export function createFetchRouter(nativeFetch: Fetch, pageOrigin: string, send: typeof httpFetch = httpFetch): Fetch {
  return async function routedFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const text = urlText(input)
    if (!/^https?:\/\//i.test(text)) return nativeFetch(input, init)
    let url: URL
    try {
      url = new URL(text)
    } catch {
      return nativeFetch(input, init)
    }
    if (url.origin === pageOrigin || kHostOwnHosts.has(url.hostname.toLowerCase())) return nativeFetch(input, init)
    if (typeof Request !== 'undefined' && input instanceof Request) {
      const request = new Request(input, init)
      const method = request.method.toUpperCase()
      const body = method === 'GET' || method === 'HEAD' ? undefined : await request.arrayBuffer()
      return send(request.url, { method: request.method, headers: request.headers, signal: request.signal, body })
    }
    return send(input, init)
  }
}

/** Replaces the global fetch with the router; the page's origin is taken now. */
export function installFetchRouting(): void {
  const nativeFetch = globalThis.fetch.bind(globalThis)
  globalThis.fetch = createFetchRouter(nativeFetch, globalThis.location?.origin ?? 'null')
}

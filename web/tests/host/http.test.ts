import { afterEach, describe, expect, it, vi } from 'vitest'
import { createFetchRouter, httpFetch, kRequestCancelled } from '../../src/host/http'
import { FakeHost, settle } from './fakeHost'
import { bytes, httpHost } from './httpHost'

afterEach(() => FakeHost.uninstall())

describe('fetch routing', () => {
  const pageOrigin = 'qvxapp://localhost'
  it.each([
    ['a relative path', '/assets/x.json', 'native'],
    ['a relative file', 'data.json', 'native'],
    ['a data: URL', 'data:text/plain,hi', 'native'],
    ['a blob: URL', 'blob:qvxapp://localhost/1234', 'native'],
    ['the ipc scheme', 'qvxipc://localhost/bridge_info', 'native'],
    ['the app scheme', 'qvxapp://localhost/index.html', 'native'],
    ['an http URL on the app host', 'http://qvxapp.localhost/index.html', 'native'],
    ['an https URL on the app host', 'https://qvxapp.localhost/x', 'native'],
    ['the hosted service', 'https://api.quorvane.ai/v1/chat', 'plugin'],
    ['upper-case scheme', 'HTTPS://api.quorvane.ai/v1', 'plugin'],
    ['the local bridge', 'http://127.0.0.1:17860/api/v1/models', 'plugin'],
    ['a remote MCP server', 'https://mcp.example.test:8443/mcp?x=1#f', 'plugin'],
  ])('%s goes to the %s fetch', async (_name, url, expected) => {
    const native = vi.fn(async () => new Response('native'))
    const send = vi.fn(async () => new Response('plugin'))
    const routed = createFetchRouter(native, pageOrigin, send)
    const response = await routed(url)
    expect(await response.text()).toBe(expected)
  })

  it('keeps same-origin requests native when the page is served over http', async () => {
    const native = vi.fn(async () => new Response('native'))
    const send = vi.fn(async () => new Response('plugin'))
    const routed = createFetchRouter(native, 'http://127.0.0.1:5173', send)
    expect(await (await routed('http://127.0.0.1:5173/assets/a.js')).text()).toBe('native')
    expect(await (await routed(new URL('http://127.0.0.1:17860/api'))).text()).toBe('plugin')
  })

  it('turns a request object into url and init with its body bytes', async () => {
    const send = vi.fn(async (_input: RequestInfo | URL, _init?: RequestInit) => new Response('ok'))
    const routed = createFetchRouter(vi.fn(), 'qvxapp://localhost', send)
    const request = new Request('https://api.quorvane.ai/upload', {
      method: 'POST',
      headers: { 'x-token': 'a' },
      body: 'payload',
    })
    await routed(request)
    const [input, init] = send.mock.calls[0]!
    expect(input).toBe('https://api.quorvane.ai/upload')
    expect(init!.method).toBe('POST')
    expect(new Headers(init!.headers).get('x-token')).toBe('a')
    expect(new TextDecoder().decode(init!.body as ArrayBuffer)).toBe('payload')
    expect(init!.signal).toBeInstanceOf(AbortSignal)
  })

  it('sends no body for a GET request object', async () => {
    const send = vi.fn(async (_input: RequestInfo | URL, _init?: RequestInit) => new Response('ok'))
    const routed = createFetchRouter(vi.fn(), 'qvxapp://localhost', send)
    await routed(new Request('https://api.quorvane.ai/x'))
    expect(send.mock.calls[0]![1]!.body).toBeUndefined()
  })
})

describe('httpFetch', () => {
  it('sends the client config and streams the body chunk by chunk', async () => {
    const { host, configs } = httpHost({
      head: { status: 201, statusText: 'Created', url: 'https://api.quorvane.ai/final', headers: [['content-type', 'text/plain'], ['set-cookie', 'a=1'], ['set-cookie', 'b=2']] },
      chunks: [bytes('hel'), new Uint8Array(bytes('lo')), [1]],
    })
    const response = await httpFetch('https://api.quorvane.ai/x', {
      method: 'POST',
      headers: { 'X-Mode': 'fast' },
      body: 'hi',
    })
    expect(configs[0]).toEqual({
      method: 'POST',
      url: 'https://api.quorvane.ai/x',
      headers: [
        ['content-type', 'text/plain;charset=UTF-8'],
        ['x-mode', 'fast'],
      ],
      data: [104, 105],
    })
    expect(response.status).toBe(201)
    expect(response.statusText).toBe('Created')
    expect(response.url).toBe('https://api.quorvane.ai/final')
    expect(response.headers.get('content-type')).toBe('text/plain')
    expect(() => response.headers.set('x', 'y')).toThrow()
    expect(await response.text()).toBe('hello')
    expect(host.commands().filter((c) => c === 'plugin:http|fetch_read_body')).toHaveLength(3)
    expect(host.commands()).not.toContain('plugin:http|fetch_cancel_body')
  })

  it('sends a null body and passes client options through', async () => {
    const { configs } = httpHost()
    await httpFetch('https://api.quorvane.ai/x', { maxRedirections: 0, connectTimeout: 5 })
    expect(configs[0]).toMatchObject({ method: 'GET', data: null, maxRedirections: 0, connectTimeout: 5 })
    expect(configs[0]).not.toHaveProperty('proxy')
  })

  it.each([204, 205, 304, 101, 103])('gives status %i a response without a body and reads none', async (status) => {
    const { host } = httpHost({ head: { status } })
    const response = await httpFetch('https://api.quorvane.ai/x')
    expect(response.status).toBe(status)
    expect(response.body).toBeNull()
    expect(host.commands()).not.toContain('plugin:http|fetch_read_body')
  })

  it('ends the stream on a chunk whose only byte is the end flag', async () => {
    httpHost({ chunks: [[1]] })
    const response = await httpFetch('https://api.quorvane.ai/x')
    expect(new Uint8Array(await response.arrayBuffer())).toHaveLength(0)
  })

  it('keeps url and headers on a clone', async () => {
    httpHost({ head: { url: 'https://final.test/', headers: [['x-a', '1']] }, chunks: [bytes('z'), [1]] })
    const response = await httpFetch('https://api.quorvane.ai/x')
    const clone = response.clone()
    expect(clone.url).toBe('https://final.test/')
    expect(clone.headers.get('x-a')).toBe('1')
    expect(await clone.text()).toBe('z')
  })

  it('rejects at once when the signal has already fired', async () => {
    const { host } = httpHost()
    const controller = new AbortController()
    controller.abort()
    await expect(httpFetch('https://api.quorvane.ai/x', { signal: controller.signal })).rejects.toThrow(kRequestCancelled)
    expect(host.calls).toEqual([])
  })

  it('cancels the request when the signal fires before the head arrives', async () => {
    const { host, releaseSend } = httpHost({ holdSend: true })
    const controller = new AbortController()
    const pending = httpFetch('https://api.quorvane.ai/x', { signal: controller.signal })
    await settle()
    controller.abort()
    releaseSend()
    await expect(pending).rejects.toThrow(kRequestCancelled)
    expect(host.commands()).toContain('plugin:http|fetch_cancel')
    expect(host.calls.find((c) => c.cmd === 'plugin:http|fetch_cancel')!.args).toEqual({ rid: 7 })
    await settle()
    expect(host.calls.filter((c) => c.cmd === 'plugin:http|fetch_cancel_body')).toEqual([
      { cmd: 'plugin:http|fetch_cancel_body', args: { rid: 9 } },
    ])
  })

  it('aborting after the head errors the body and cancels request and body once', async () => {
    const { host } = httpHost({ chunks: [bytes('a'), () => new Promise(() => {})] })
    const controller = new AbortController()
    const response = await httpFetch('https://api.quorvane.ai/x', { signal: controller.signal })
    const reader = response.body!.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('a')
    const next = reader.read()
    controller.abort()
    await expect(next).rejects.toThrow(kRequestCancelled)
    await reader.cancel().catch(() => {})
    await settle()
    expect(host.commands().filter((c) => c === 'plugin:http|fetch_cancel')).toHaveLength(1)
    const bodyCancels = host.calls.filter((c) => c.cmd === 'plugin:http|fetch_cancel_body')
    expect(bodyCancels).toEqual([{ cmd: 'plugin:http|fetch_cancel_body', args: { rid: 9 } }])
  })

  it('a failed body read errors the stream with the host text and frees the body', async () => {
    const { host } = httpHost({
      chunks: [
        () => {
          throw 'connection reset'
        },
      ],
    })
    const response = await httpFetch('https://api.quorvane.ai/x')
    await expect(response.text()).rejects.toBe('connection reset')
    expect(host.commands().filter((c) => c === 'plugin:http|fetch_cancel_body')).toHaveLength(1)
  })

  it('cancelling the stream frees the body once', async () => {
    const { host } = httpHost({ chunks: [bytes('a'), bytes('b')] })
    const response = await httpFetch('https://api.quorvane.ai/x')
    await response.body!.cancel()
    await response.body!.cancel().catch(() => {})
    expect(host.commands().filter((c) => c === 'plugin:http|fetch_cancel_body')).toHaveLength(1)
  })

  it('rejects with the host text when the request is refused', async () => {
    const host = new FakeHost()
      .on('plugin:http|fetch', () => {
        throw 'url not allowed on the configured scope: ftp://x'
      })
      .install()
    await expect(httpFetch('https://api.quorvane.ai/x')).rejects.toBe('url not allowed on the configured scope: ftp://x')
    expect(host.commands()).toEqual(['plugin:http|fetch'])
  })
})

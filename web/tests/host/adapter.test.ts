import axios, { AxiosError, CanceledError } from 'axios'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { kAdapterCancelled, pluginAdapter } from '../../src/host/adapter'
import { FakeHost, settle } from './fakeHost'
import { bytes, httpHost } from './httpHost'

afterEach(() => {
  FakeHost.uninstall()
  vi.useRealTimers()
})

const client = () => axios.create({ adapter: pluginAdapter, baseURL: 'https://api.quorvane.ai/v1' })

describe('pluginAdapter', () => {
  it('sends the full URI with params and parses JSON answers', async () => {
    const { configs } = httpHost({ head: { headers: [['content-type', 'application/json']] }, chunks: [bytes('{"code":1,"data":[2]}'), [1]] })
    const response = await client().get('/models', { params: { page: 2 } })
    expect(configs[0]!.url).toBe('https://api.quorvane.ai/v1/models?page=2')
    expect(configs[0]!.method).toBe('GET')
    expect(response.data).toEqual({ code: 1, data: [2] })
    expect(response.headers['content-type']).toBe('application/json')
    expect(response.request).toBeInstanceOf(Response)
  })

  it('posts JSON with its content type', async () => {
    const { configs } = httpHost()
    await client().post('/chat', { q: 'hi' })
    const sent = configs[0]!
    expect(sent.method).toBe('POST')
    expect(new TextDecoder().decode(new Uint8Array(sent.data!))).toBe('{"q":"hi"}')
    expect(sent.headers).toContainEqual(['content-type', 'application/json'])
  })

  it.each([
    [404, 'ERR_BAD_REQUEST'],
    [499, 'ERR_BAD_REQUEST'],
    [500, 'ERR_BAD_RESPONSE'],
    [503, 'ERR_BAD_RESPONSE'],
  ])('rejects status %i with %s', async (status, code) => {
    httpHost({ head: { status }, chunks: [bytes('nope'), [1]] })
    const error = (await client().get('/x').catch((e: unknown) => e)) as AxiosError
    expect(error).toBeInstanceOf(AxiosError)
    expect(error.message).toBe(`Request failed with status code ${status}`)
    expect(error.code).toBe(code)
    expect(error.response!.status).toBe(status)
    expect(error.response!.data).toBe('nope')
    expect(error.config).toBeDefined()
  })

  it('answers a 204 without reading a body', async () => {
    const { host } = httpHost({ head: { status: 204 } })
    const response = await client().delete('/x')
    expect(response.status).toBe(204)
    expect(host.commands()).not.toContain('plugin:http|fetch_read_body')
  })

  it('times out with the client error and cancels on the host', async () => {
    vi.useFakeTimers()
    const { host } = httpHost({ holdSend: true })
    const pending = client()
      .get('/slow', { timeout: 1500 })
      .catch((e: unknown) => e)
    await vi.advanceTimersByTimeAsync(1500)
    const error = (await pending) as AxiosError
    expect(error).toBeInstanceOf(AxiosError)
    expect(error.message).toBe('timeout of 1500ms exceeded')
    expect(error.code).toBe('ECONNABORTED')
    expect(host.commands()).toContain('plugin:http|fetch_cancel')
  })

  it('sets no timer for a time-out beyond the timer range', async () => {
    vi.useFakeTimers()
    httpHost({ chunks: [bytes('ok'), [1]] })
    const pending = client().get('/stream', { timeout: 9999999999 })
    await vi.advanceTimersByTimeAsync(0)
    expect(vi.getTimerCount()).toBe(0)
    expect((await pending).data).toBe('ok')
  })

  it('turns an abort signal into the cancellation error', async () => {
    httpHost({ holdSend: true })
    const controller = new AbortController()
    const pending = client()
      .get('/x', { signal: controller.signal })
      .catch((e: unknown) => e)
    await settle()
    controller.abort()
    const error = (await pending) as CanceledError<unknown>
    expect(axios.isCancel(error)).toBe(true)
    expect(error.message).toBe(kAdapterCancelled)
    expect(error.config).toBeDefined()
  })

  it('turns a cancel token into the cancellation error', async () => {
    httpHost({ holdSend: true })
    const source = axios.CancelToken.source()
    const pending = client()
      .get('/x', { cancelToken: source.token })
      .catch((e: unknown) => e)
    await settle()
    source.cancel('stop')
    expect(axios.isCancel(await pending)).toBe(true)
  })

  it('rethrows other failures unchanged', async () => {
    new FakeHost()
      .on('plugin:http|fetch', () => {
        throw 'error sending request'
      })
      .install()
    await expect(client().get('/x')).rejects.toBe('error sending request')
  })

  it('reports download progress with the text so far', async () => {
    httpHost({ head: { headers: [['content-length', '6']] }, chunks: [bytes('da'), bytes('ta:'), bytes('1'), [1]] })
    const seen: { loaded: number; total?: number; lengthComputable: boolean; text: string }[] = []
    const response = await client().get('/stream', {
      responseType: 'text',
      onDownloadProgress: (e) => {
        const event = e.event as { target: { responseText: string } }
        seen.push({ loaded: e.loaded, total: e.total, lengthComputable: Boolean(e.lengthComputable), text: event.target.responseText })
      },
    })
    expect(response.data).toBe('data:1')
    expect(seen.map((s) => s.text)).toEqual(['da', 'data:', 'data:1', 'data:1'])
    expect(seen.map((s) => s.loaded)).toEqual([2, 5, 6, 6])
    expect(seen.every((s) => s.total === 6 && s.lengthComputable)).toBe(true)
  })

  it('decodes a character split across chunks', async () => {
    const text = new TextEncoder().encode('中')
    httpHost({ chunks: [[text[0]!, 0], [text[1]!, text[2]!, 0], [1]] })
    const response = await client().get('/x', { onDownloadProgress: () => {} })
    expect(response.data).toBe('中')
  })

  it.each([
    ['arraybuffer', (data: unknown) => [...new Uint8Array(data as ArrayBuffer)]],
    ['blob', async (data: unknown) => (data as Blob).text()],
  ] as const)('answers responseType %s', async (responseType, read) => {
    httpHost({ chunks: [bytes('ab'), [1]] })
    const response = await client().get('/x', { responseType })
    const value = await read(response.data)
    expect(value).toEqual(responseType === 'blob' ? 'ab' : [97, 98])
  })

  it('sends form data without an explicit content type and with encoded file names', async () => {
    const { configs } = httpHost()
    const form = new FormData()
    form.append('purpose', 'chat')
    form.append('file', new Blob(['x']), '报告 1.txt')
    await client().post('/file/upload', form, { headers: { 'Content-Type': 'multipart/form-data' } })
    const sent = configs[0]!
    const contentTypes = sent.headers.filter(([name]) => name.toLowerCase() === 'content-type')
    expect(contentTypes).toHaveLength(1)
    expect(contentTypes[0]![1]).toMatch(/^multipart\/form-data; boundary=/)
    const body = new TextDecoder().decode(new Uint8Array(sent.data!))
    expect(body).toContain(`filename="${encodeURIComponent('报告 1.txt')}"`)
    expect(body).toContain('name="purpose"')
  })
})

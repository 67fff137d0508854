import axios, { type AxiosAdapter, type InternalAxiosRequestConfig } from 'axios'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setServiceClient } from '../../src/service/client'
import { paceDelay, ReplyLineReader, sendChatMessage, usableLine } from '../../src/service/chatStream'
import { ServiceError } from '../../src/service/envelope'
import { authRecord, signedIn, signInRequested, dismissSignIn } from '../../src/service/session'

describe('usableLine', () => {
  it.each([
    ['{"d":"a"}', '{"d":"a"}'],
    ['data: {"d":"a"}', '{"d":"a"}'],
    ['data: {"d":"a"}\r', '{"d":"a"}'],
    ['["x"]', '["x"]'],
    ['"text"', '"text"'],
    ['data: [DONE]', '[DONE]'],
    ['', undefined],
    ['data: ', undefined],
    [': keep-alive', undefined],
    ['event: message', undefined],
    ['{"d":"cut', undefined],
    ['data:{"d":"a"}', undefined],
    [' {"d":"a"}', undefined],
    ['data: data: {"d":1}', undefined],
  ])('%j → %j', (raw, expected) => {
    expect(usableLine(raw)).toBe(expected)
  })
})

describe('paceDelay', () => {
  it.each([
    [0, undefined, 16],
    [7_999, undefined, 16],
    [8_000, undefined, 32],
    [31_999, undefined, 32],
    [32_000, undefined, 128],
    [64_000, undefined, 188],
    [500_000, undefined, 188],
    [100, 50, 50],
    [100_000, 5, 5],
    [100, 0, 16],
  ])('%i characters, flush time %s → %i ms', (length, flushTime, expected) => {
    expect(paceDelay(length, flushTime)).toBe(expected)
  })
})

describe('ReplyLineReader', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const line = (d: string) => `${JSON.stringify({ d })}\n`

  it('hands new lines on at the pacing tick, in order, each once', () => {
    const seen: string[] = []
    const reader = new ReplyLineReader((l) => seen.push(l))
    let text = line('a') + line('ab')
    reader.push(text)
    expect(seen).toEqual([])
    vi.advanceTimersByTime(15)
    expect(seen).toEqual([])
    vi.advanceTimersByTime(1)
    expect(seen).toEqual(['{"d":"a"}', '{"d":"ab"}'])
    text += 'data: ' + line('abc') + ': ping\n\n'
    reader.push(text)
    reader.push(text)
    vi.advanceTimersByTime(16)
    expect(seen).toEqual(['{"d":"a"}', '{"d":"ab"}', '{"d":"abc"}'])
  })

  it('uses the longer period once the reply is long', () => {
    const seen: string[] = []
    const reader = new ReplyLineReader((l) => seen.push(l))
    reader.push(line('x'.repeat(8_000)))
    vi.advanceTimersByTime(16)
    expect(seen).toHaveLength(0)
    vi.advanceTimersByTime(16)
    expect(seen).toHaveLength(1)
  })

  it('a configured flush time replaces the thresholds', () => {
    const seen: string[] = []
    const reader = new ReplyLineReader((l) => seen.push(l), { flushTime: 100 })
    reader.push(line('a'))
    vi.advanceTimersByTime(99)
    expect(seen).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(seen).toHaveLength(1)
  })

  it('finish hands on pending lines and an unterminated last line at once, and nothing after', () => {
    const seen: string[] = []
    const reader = new ReplyLineReader((l) => seen.push(l))
    const text = line('a') + '{"d":"ab"}'
    reader.push(text)
    reader.finish(text)
    expect(seen).toEqual(['{"d":"a"}', '{"d":"ab"}'])
    reader.push(text + '\n' + line('abc'))
    vi.advanceTimersByTime(100)
    expect(seen).toHaveLength(2)
  })
})

describe('sendChatMessage', () => {
  let requests: InternalAxiosRequestConfig[] = []

  function answer(chunks: string[], status = 200): AxiosAdapter {
    return async (config) => {
      requests.push(config)
      let text = ''
      for (const chunk of chunks) {
        text += chunk
        config.onDownloadProgress?.({ loaded: text.length, event: { target: { responseText: text } } } as never)
        await Promise.resolve()
      }
      return { data: text, status, statusText: 'OK', headers: {}, config }
    }
  }

  beforeEach(() => {
    requests = []
    dismissSignIn()
  })
  afterEach(() => setServiceClient(undefined))

  it('posts the context as JSON text with version 800 and no time-out, and hands on every usable line', async () => {
    signedIn({ token: 'tok', user: null })
    setServiceClient(axios.create({ adapter: answer(['data: {"d":"He', 'llo"}\n: ka\n', '{"d":"Hello!"}']) }))
    const lines: string[] = []
    const text = await sendChatMessage({ session_id: 's', messages: [] }, { onLine: (l) => lines.push(l) })
    expect(lines).toEqual(['{"d":"Hello"}', '{"d":"Hello!"}'])
    expect(text.endsWith('{"d":"Hello!"}')).toBe(true)
    const config = requests[0]!
    expect(config.url).toBe('chat/message/send')
    expect(config.timeout).toBe(9_999_999_999)
    expect(JSON.parse(config.data as string)).toEqual({ data: '{"session_id":"s","messages":[]}', options: { version: 800 } })
  })

  it.each([
    [401, '请先登录', true],
    [0, '余额不足', false],
  ])('an envelope with code %i fails with its msg; not-logged-in also drops the token and asks for sign-in', async (code, msg, signIn) => {
    signedIn({ token: 'tok', user: null })
    setServiceClient(axios.create({ adapter: answer([JSON.stringify({ code, msg, data: null })]) }))
    const failure = sendChatMessage({}, { onLine: () => undefined })
    await expect(failure).rejects.toThrow(msg)
    await expect(failure).rejects.toBeInstanceOf(ServiceError)
    expect(signInRequested.value).toBe(signIn)
    expect(authRecord.value === null).toBe(signIn)
  })

  it('a transport failure hands on the lines received before it', async () => {
    const lines: string[] = []
    setServiceClient(
      axios.create({
        adapter: async (config) => {
          config.onDownloadProgress?.({ event: { target: { responseText: '{"d":"a"}\n{"d":"ab"}' } } } as never)
          throw new Error('network down')
        },
      }),
    )
    await expect(sendChatMessage({}, { onLine: (l) => lines.push(l) })).rejects.toThrow('network down')
    expect(lines).toEqual(['{"d":"a"}', '{"d":"ab"}'])
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MessageWriteThrottle, prepareNewMessage } from '../../src/storage/throttle'

let written: Array<{ id: string; text: string; utime: number }>
let clock: number

beforeEach(() => {
  vi.useFakeTimers()
  written = []
  clock = 1_000
})

afterEach(() => vi.useRealTimers())

function throttle() {
  return new MessageWriteThrottle({
    write: async (message) => void written.push({ id: message.id, text: message.text, utime: message.utime }),
    now: () => clock,
  })
}

type Step = { at: number; text: string; loading?: boolean; error?: boolean }

async function play(steps: Step[], messageCount: number, until: number) {
  const t = throttle()
  const message: Record<string, any> = { id: 'm', session_id: 's', text: '', is_loading: true }
  for (const step of steps) {
    await vi.advanceTimersByTimeAsync(step.at - clock)
    clock = step.at
    message.text = step.text
    message.is_loading = step.loading ?? true
    message.is_error = step.error ?? false
    await t.update(message, messageCount)
  }
  await vi.advanceTimersByTimeAsync(until - clock)
  return written.map((w) => w.text)
}

describe('the message-write throttle', () => {
  it.each([
    {
      name: 'updates 100 ms apart stay in memory until the answer completes',
      steps: [{ at: 1000, text: 'a' }, { at: 1100, text: 'ab' }, { at: 1200, text: 'abc' }, { at: 1300, text: 'abcd', loading: false }],
      count: 10,
      written: ['a', 'abcd'],
    },
    {
      name: 'an update more than 200 ms after the previous one is written through',
      steps: [{ at: 1000, text: 'a' }, { at: 1250, text: 'ab' }],
      count: 10,
      written: ['a', 'ab'],
    },
    {
      name: 'a stream that pauses is written once the interval passes',
      steps: [{ at: 1000, text: 'a' }, { at: 1050, text: 'ab' }, { at: 1100, text: 'abc' }],
      count: 10,
      written: ['a', 'abc'],
    },
    {
      name: 'an error is written at once',
      steps: [{ at: 1000, text: 'a' }, { at: 1010, text: 'failed', error: true }],
      count: 10,
      written: ['a', 'failed'],
    },
    {
      name: 'in a session of more than 500 messages 300 ms apart is still held',
      steps: [{ at: 1000, text: 'a' }, { at: 1300, text: 'ab' }, { at: 1600, text: 'abc' }],
      count: 501,
      written: ['a', 'abc'],
    },
    {
      name: 'in a session of exactly 500 messages 300 ms apart is written through',
      steps: [{ at: 1000, text: 'a' }, { at: 1300, text: 'ab' }, { at: 1600, text: 'abc' }],
      count: 500,
      written: ['a', 'ab', 'abc'],
    },
  ])('$name', async ({ steps, count, written: expected }) => {
    expect(await play(steps, count, 5_000)).toEqual(expected)
  })

  it('sets utime to now on every update, held or not', async () => {
    const t = throttle()
    const message: Record<string, any> = { id: 'm', text: 'a', is_loading: true }
    await t.update(message, 1)
    clock = 1_050
    expect(await t.update(message, 1)).toBe(false)
    expect(message.utime).toBe(1_050)
  })

  it('a completed message cancels the held update, so the older text never follows it', async () => {
    expect(await play([{ at: 1000, text: 'a' }, { at: 1050, text: 'ab' }, { at: 1100, text: 'abc', loading: false }], 1, 5_000)).toEqual([
      'a',
      'abc',
    ])
  })

  it('flush writes held updates now', async () => {
    const t = throttle()
    const message: Record<string, any> = { id: 'm', text: 'a', is_loading: true }
    await t.update(message, 1)
    clock = 1_050
    message.text = 'ab'
    await t.update(message, 1)
    await t.flush()
    expect(written.map((w) => w.text)).toEqual(['a', 'ab'])
    await vi.advanceTimersByTimeAsync(1_000)
    expect(written).toHaveLength(2)
  })

  it('a new message gets a fresh id and keeps its own utime', () => {
    expect(prepareNewMessage({ id: 'old', utime: 5 }, 3, 9)).toMatchObject({ utime: 5 })
    const fresh = prepareNewMessage({ id: 'old' } as Record<string, any>, 3, 9)
    expect(fresh.id).toMatch(/^\d+(\.\d+)?-3$/)
    expect(fresh.utime).toBe(9)
  })
})

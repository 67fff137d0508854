import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MessageWriteThrottle, prepareNewMessage } from '../../src/storage/throttle'

let written: Array<{ id: string; text: string; utime: number; at: number }>

// The throttle's clock is the fake timers' clock: a timer runs at the time it was due.
beforeEach(() => {
  vi.useFakeTimers({ now: 1_000 })
  written = []
})

afterEach(() => vi.useRealTimers())

function throttle() {
  return new MessageWriteThrottle({
    write: async (message) => void written.push({ id: message.id, text: message.text, utime: message.utime, at: Date.now() }),
    now: () => Date.now(),
  })
}

type Step = { at: number; text: string; loading?: boolean; error?: boolean }

async function play(steps: Step[], messageCount: number, until: number) {
  const t = throttle()
  const message: Record<string, any> = { id: 'm', session_id: 's', text: '', is_loading: true }
  for (const step of steps) {
    await vi.advanceTimersByTimeAsync(step.at - Date.now())
    message.text = step.text
    message.is_loading = step.loading ?? true
    message.is_error = step.error ?? false
    await t.update(message, messageCount)
  }
  await vi.advanceTimersByTimeAsync(until - Date.now())
  return written.map((w) => w.text)
}

describe('the message-write throttle', () => {
  it.each([
    {
      name: 'updates 100 ms apart are written one interval after the last write, the completed answer at once',
      steps: [{ at: 1000, text: 'a' }, { at: 1100, text: 'ab' }, { at: 1200, text: 'abc' }, { at: 1300, text: 'abcd', loading: false }],
      count: 10,
      written: ['a', 'ab', 'abcd'],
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
      steps: [{ at: 1000, text: 'a' }, { at: 1300, text: 'ab' }, { at: 1450, text: 'abc' }],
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

  // A steady stream never pauses: each update, arriving 50 ms after the previous one, is
  // stored within one interval, and writes stay at least one interval apart.
  it.each([
    { count: 10, interval: 200 },
    { count: 501, interval: 500 },
  ])('updates every 50 ms in a session of $count messages are each stored within $interval ms', async ({ count, interval }) => {
    const t = throttle()
    const message: Record<string, any> = { id: 'm', session_id: 's', text: '', is_loading: true }
    const arrivals: Array<{ text: string; at: number }> = []
    for (let i = 1; i <= 60; i += 1) {
      await vi.advanceTimersByTimeAsync(50)
      message.text = 'x'.repeat(i)
      arrivals.push({ text: message.text, at: Date.now() })
      void t.update(message, count)
    }
    await vi.advanceTimersByTimeAsync(interval)
    for (const arrival of arrivals) {
      const stored = written.find((write) => write.text.length >= arrival.text.length)
      expect(stored, `"${arrival.text.length}" at ${arrival.at}`).toBeDefined()
      expect(stored!.at - arrival.at).toBeLessThanOrEqual(interval)
    }
    for (let i = 1; i < written.length; i += 1) expect(written[i]!.at - written[i - 1]!.at).toBeGreaterThanOrEqual(interval)
  })

  it('sets utime to now on every update, held or not', async () => {
    const t = throttle()
    const message: Record<string, any> = { id: 'm', text: 'a', is_loading: true }
    await t.update(message, 1)
    vi.setSystemTime(1_050)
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
    vi.setSystemTime(1_050)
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

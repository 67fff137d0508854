// The chat's message writes through the storage client's throttle: a message added at once,
// then the updates of its streamed reply.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ChatRecord } from '../../src/storage/records'
import { MessageWriteThrottle } from '../../src/storage/throttle'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

// The throttle reads the time from `clock.time`; its timers run only when `advance` runs them.
function setup() {
  const writes: string[] = []
  const clock = {
    time: 1_000,
    async advance(ms: number) {
      clock.time += ms
      await vi.advanceTimersByTimeAsync(ms)
    },
  }
  const throttle = new MessageWriteThrottle({
    add: async (m) => void writes.push(`add:${m.text}`),
    write: async (m) => void writes.push(`set:${m.text}`),
    now: () => clock.time,
    onError: () => undefined,
  })
  const message: ChatRecord = { id: 'm', session_id: 's', text: '', time: '', inversion: false, is_loading: true }
  const settle = () => vi.advanceTimersByTimeAsync(0)
  return { writes, clock, throttle, message, settle }
}

describe('MessageWriteThrottle', () => {
  // Steps: [ms since the previous step, text, is_loading, is_error, session size]; then the writes.
  // The time moves between steps without running timers, so only write-through shows.
  it.each<[string, Array<[number, string, boolean, boolean, number]>, string[]]>([
    ['updates within one interval of the last write are held', [[50, 'a', true, false, 2], [50, 'ab', true, false, 2], [50, 'abc', true, false, 2]], []],
    ['an update more than 200 ms after the previous one is written', [[201, 'a', true, false, 2]], ['set:a']],
    ['199 ms is not enough', [[199, 'a', true, false, 2]], []],
    ['exactly 200 ms after the last write is enough', [[200, 'a', true, false, 2]], ['set:a']],
    ['the end of loading is written at once', [[10, 'a', true, false, 2], [10, 'ab', false, false, 2]], ['set:ab']],
    ['an error is written at once', [[10, 'x', true, true, 2]], ['set:x']],
    ['sessions of more than 500 messages use 500 ms', [[300, 'a', true, false, 501], [501, 'ab', true, false, 501]], ['set:ab']],
    ['500 messages still use 200 ms', [[300, 'a', true, false, 500]], ['set:a']],
  ])('%s', async (_name, steps, expected) => {
    const { writes, clock, throttle, message, settle } = setup()
    await throttle.add(message)
    expect(writes).toEqual(['add:'])
    writes.length = 0
    for (const [ms, text, loading, error, size] of steps) {
      clock.time += ms
      message.text = text
      message.is_loading = loading
      message.is_error = error
      void throttle.update(message, size)
    }
    await settle()
    expect(writes).toEqual(expected)
    expect(message.utime).toBe(clock.time)
  })

  it('held updates are written once, as the latest one, one interval after the last write', async () => {
    const { writes, clock, throttle, message } = setup()
    await throttle.add(message)
    for (const text of ['a', 'ab', 'abc']) {
      await clock.advance(20)
      message.text = text
      void throttle.update(message, 2)
    }
    await clock.advance(139)
    expect(writes).toEqual(['add:'])
    await clock.advance(1)
    expect(writes).toEqual(['add:', 'set:abc'])
    await clock.advance(1_000)
    expect(writes).toEqual(['add:', 'set:abc'])
  })

  it('a write copies the message: later changes do not reach it', async () => {
    const seen: ChatRecord[] = []
    const spy = new MessageWriteThrottle({ write: async (m) => void seen.push(m), add: async (m) => void seen.push(m) })
    const message: ChatRecord = { id: 'm', session_id: 's', text: 'first', is_loading: true }
    const added = spy.add(message)
    message.text = 'final'
    message.is_loading = false
    const updated = spy.update(message, 1)
    message.text = 'changed'
    await Promise.all([added, updated])
    expect(seen.map((m) => m.text)).toEqual(['first', 'final'])
  })

  it('a new message keeps its own utime', async () => {
    const { throttle, clock } = setup()
    const own: ChatRecord = { id: 'a', session_id: 's', text: '', utime: 5 }
    const fresh: ChatRecord = { id: 'b', session_id: 's', text: '' }
    await throttle.add(own)
    await throttle.add(fresh)
    expect([own.utime, fresh.utime]).toEqual([5, clock.time])
  })
})

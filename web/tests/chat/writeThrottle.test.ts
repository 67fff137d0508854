import { describe, expect, it } from 'vitest'
import type { ChatMessageRecord, ChatRecordStore } from '../../src/chat/records'
import { MessageWriteThrottle, type ThrottleClock } from '../../src/chat/writeThrottle'

class FakeClock implements ThrottleClock {
  time = 1_000
  timers: Array<{ at: number; run: () => void; id: number }> = []
  private next = 1
  now() {
    return this.time
  }
  setTimer(run: () => void, ms: number) {
    const id = this.next++
    this.timers.push({ at: this.time + ms, run, id })
    return id
  }
  clearTimer(handle: unknown) {
    this.timers = this.timers.filter((timer) => timer.id !== handle)
  }
  advance(ms: number) {
    this.time += ms
    for (const timer of this.timers.filter((t) => t.at <= this.time)) {
      this.clearTimer(timer.id)
      timer.run()
    }
  }
}

function setup() {
  const writes: string[] = []
  const store = {
    addMessage: async (m: ChatMessageRecord) => {
      writes.push(`add:${m.text}`)
      return m.id
    },
    setMessage: async (m: ChatMessageRecord) => {
      writes.push(`set:${m.text}`)
      return m.id
    },
  } as unknown as ChatRecordStore
  const clock = new FakeClock()
  const throttle = new MessageWriteThrottle(async () => store, () => undefined, clock)
  const message: ChatMessageRecord = { id: 'm', session_id: 's', text: '', time: '', utime: 0, inversion: false, is_loading: true }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
  return { writes, clock, throttle, message, settle }
}

describe('MessageWriteThrottle', () => {
  // Steps: [ms since the previous step, text, is_loading, is_error, session size]; then the writes.
  it.each<[string, Array<[number, string, boolean, boolean, number]>, string[]]>([
    ['updates 50 ms apart wait for the pause', [[50, 'a', true, false, 2], [50, 'ab', true, false, 2], [50, 'abc', true, false, 2]], []],
    ['an update more than 200 ms after the previous one is written', [[201, 'a', true, false, 2]], ['set:a']],
    ['exactly 200 ms is not enough', [[200, 'a', true, false, 2]], []],
    ['the end of loading is written at once', [[10, 'a', true, false, 2], [10, 'ab', false, false, 2]], ['set:ab']],
    ['an error is written at once', [[10, 'x', true, true, 2]], ['set:x']],
    ['sessions of more than 500 messages use 500 ms', [[300, 'a', true, false, 501], [501, 'ab', true, false, 501]], ['set:ab']],
    ['500 messages still use 200 ms', [[300, 'a', true, false, 500]], ['set:a']],
  ])('%s', async (_name, steps, expected) => {
    const { writes, clock, throttle, message, settle } = setup()
    await throttle.add(message)
    writes.length = 0
    for (const [ms, text, loading, error, size] of steps) {
      clock.time += ms
      message.text = text
      message.is_loading = loading
      message.is_error = error
      throttle.update(message, size)
    }
    await settle()
    expect(writes).toEqual(expected)
    expect(message.utime).toBe(clock.time)
  })

  it('when the stream pauses the latest update is written once', async () => {
    const { writes, clock, throttle, message, settle } = setup()
    await throttle.add(message)
    for (const text of ['a', 'ab', 'abc']) {
      clock.advance(20)
      message.text = text
      throttle.update(message, 2)
    }
    clock.advance(199)
    await settle()
    expect(writes).toEqual(['add:'])
    clock.advance(1)
    await settle()
    expect(writes).toEqual(['add:', 'set:abc'])
    clock.advance(1_000)
    await settle()
    expect(writes).toEqual(['add:', 'set:abc'])
  })

  it('a write copies the message: later changes do not reach it', async () => {
    const { clock, throttle, message, settle } = setup()
    const seen: ChatMessageRecord[] = []
    const spy = new MessageWriteThrottle(async () => ({ setMessage: async (m: ChatMessageRecord) => seen.push(m) }) as unknown as ChatRecordStore, () => undefined, clock)
    message.is_loading = false
    message.text = 'final'
    spy.update(message, 1)
    message.text = 'changed'
    await settle()
    expect(seen[0]!.text).toBe('final')
    void throttle
  })
})

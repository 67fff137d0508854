import { describe, expect, it } from 'vitest'
import { kCallbackFailure, UploadQueue, type UploadResult } from '../../src/service/uploads'

const blob = new Blob(['x'])

describe('UploadQueue retries', () => {
  // Each attempt's outcome in order: an error text, or "ok".
  it.each([
    [['ok'], 1, 'ok'],
    [[kCallbackFailure, 'ok'], 2, 'ok'],
    [[kCallbackFailure, kCallbackFailure, kCallbackFailure, 'ok'], 4, 'ok'],
    [[kCallbackFailure, kCallbackFailure, kCallbackFailure, kCallbackFailure, 'ok'], 4, kCallbackFailure],
    [[`upload failed: ${kCallbackFailure}`, 'ok'], 2, 'ok'],
    [['文件过大', 'ok'], 1, '文件过大'],
    [[kCallbackFailure, '文件过大', 'ok'], 2, '文件过大'],
  ])('%j → %i attempts, %s', async (outcomes, attempts, result) => {
    let calls = 0
    const queue = new UploadQueue(async () => {
      const outcome = outcomes[calls++]!
      if (outcome !== 'ok') throw new Error(outcome)
      return { url: 'http://files/x' }
    })
    const answer = await queue.upload(blob, 'x').then(
      () => 'ok',
      (error: Error) => error.message,
    )
    expect(answer).toBe(result)
    expect(calls).toBe(attempts)
  })

  it('runs at most three uploads at a time and starts the next when one settles', async () => {
    const started: string[] = []
    const finish = new Map<string, (value: UploadResult) => void>()
    const queue = new UploadQueue((_file, name) => {
      started.push(name)
      return new Promise((resolve) => finish.set(name, resolve))
    })
    const all = ['a', 'b', 'c', 'd', 'e'].map((name) => queue.upload(blob, name))
    await Promise.resolve()
    expect(started).toEqual(['a', 'b', 'c'])
    expect([queue.active, queue.queued]).toEqual([3, 2])
    finish.get('b')!({ url: 'b' })
    await all[1]
    await Promise.resolve()
    expect(started).toEqual(['a', 'b', 'c', 'd'])
    for (const name of ['a', 'c', 'd']) finish.get(name)!({ url: name })
    await Promise.all([all[0], all[2], all[3]])
    await Promise.resolve()
    finish.get('e')!({ url: 'e' })
    expect((await Promise.all(all)).map((r) => r.url)).toEqual(['a', 'b', 'c', 'd', 'e'])
    expect(queue.active).toBe(0)
  })

  it('a retry keeps its slot: a waiting upload does not start in between', async () => {
    const started: string[] = []
    let failFirst = true
    const release: Array<() => void> = []
    const queue = new UploadQueue(
      (_file, name) => {
        started.push(name)
        if (name === 'a' && failFirst) {
          failFirst = false
          return Promise.reject(new Error(kCallbackFailure))
        }
        return new Promise((resolve) => release.push(() => resolve({ url: name })))
      },
      1,
    )
    const first = queue.upload(blob, 'a')
    const second = queue.upload(blob, 'b')
    await new Promise((r) => setTimeout(r, 0))
    expect(started).toEqual(['a', 'a'])
    release.shift()!()
    await first
    await new Promise((r) => setTimeout(r, 0))
    expect(started).toEqual(['a', 'a', 'b'])
    release.shift()!()
    await second
  })
})

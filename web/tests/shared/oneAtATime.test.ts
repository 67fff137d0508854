import { describe, expect, it } from 'vitest'
import { oneAtATime } from '../../src/shared/oneAtATime'

describe('oneAtATime', () => {
  it('reads and writes of one record by quick calls do not overlap, and a failure does not stop the next', async () => {
    let record: string[] = []
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    const add = oneAtATime(async (name: string) => {
      const read = [...record]
      if (name === 'a') await gate
      if (name === 'bad') throw new Error('refused')
      record = [...read, name]
    })
    const calls = [add('a'), add('bad'), add('b')]
    await Promise.resolve()
    expect(record).toEqual([])
    release()
    const settled = await Promise.allSettled(calls)
    expect(settled.map((result) => result.status)).toEqual(['fulfilled', 'rejected', 'fulfilled'])
    expect(record).toEqual(['a', 'b'])
  })
})

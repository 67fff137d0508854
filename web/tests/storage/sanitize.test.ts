import { describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import { formatData } from '../../src/storage/sanitize'
import { cutTitle, createMessageId, createSessionId, sessionTime } from '../../src/storage/ids'

const shared = { a: 1 }
const cyclic: any = { id: 'c', nested: { list: [] as unknown[] } }
cyclic.nested.list.push(cyclic)

describe('formatData', () => {
  it.each([
    { name: 'a value that is not an object', input: 'text', output: 'text' },
    { name: 'a date as its ISO text', input: { at: new Date(Date.UTC(2024, 0, 2, 3, 4, 5)) }, output: { at: '2024-01-02T03:04:05.000Z' } },
    { name: 'function, symbol and undefined fields dropped', input: { a: 1, f() {}, s: Symbol('x'), u: undefined }, output: { a: 1 } },
    { name: 'the same object in two sibling branches, copied twice', input: { left: shared, right: [shared] }, output: { left: { a: 1 }, right: [{ a: 1 }] } },
    { name: 'a reactive wrapper unwrapped', input: reactive({ id: 'r', tags: ['x'] }), output: { id: 'r', tags: ['x'] } },
  ])('passes $name', ({ input, output }) => {
    expect(formatData(input)).toEqual(output)
  })

  it.each([
    { name: 'a BigInt field', input: { n: 10n }, error: '聊天记录含 BigInt，无法保存' },
    { name: 'a BigInt in an array', input: { list: [1, 2n] }, error: '聊天记录含 BigInt，无法保存' },
    { name: 'a top-level BigInt', input: 5n, error: '聊天记录含 BigInt，无法保存' },
    { name: 'a cycle through an array', input: cyclic, error: '聊天记录含循环引用，无法保存' },
  ])('refuses $name', ({ input, error }) => {
    expect(() => formatData(input)).toThrow(error)
  })

  it('copies: later changes to the source do not reach the copy', () => {
    const source = { id: 'a', inner: { text: 'before' } }
    const copy = formatData(source)
    source.inner.text = 'after'
    expect(copy.inner.text).toBe('before')
    expect(copy).not.toBe(source)
  })
})

describe('ids and titles', () => {
  it('a session id: 15 alphabet characters, the time, a number up to 1000', () => {
    const id = createSessionId(1_700_000_000_000, () => 0.999999)
    expect(id).toBe('Z'.repeat(15) + '1700000000000' + '1000')
    expect(createSessionId()).toMatch(/^[1-9a-zA-Z]{15}\d{13}\d{1,4}$/)
  })

  it('a message id: 10,000 times the time as the number prints, "-", the message count', () => {
    expect(createMessageId(7, 1234.5)).toBe('12345000-7')
  })

  it.each([
    { title: 'x'.repeat(60), stored: 'x'.repeat(50) },
    { title: 'short', stored: 'short' },
    { title: '😀'.repeat(51), stored: '😀'.repeat(50) },
  ])('cuts a title of $title.length units', ({ title, stored }) => {
    expect(cutTitle(title)).toBe(stored)
  })

  it('a session time is local "YYYY-MM-DD hh:mm:ss"', () => {
    expect(sessionTime(new Date(2024, 2, 5, 7, 8, 9))).toBe('2024-03-05 07:08:09')
  })
})

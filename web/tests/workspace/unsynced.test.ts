import { describe, expect, it } from 'vitest'
import { fingerprint, kAbsent } from '../../src/workspace/unsynced'

/** FNV-1a (64 bit) over BigInt, step by step as written down. */
function reference(bytes: Uint8Array): string {
  let hash = 0xcbf29ce484222325n
  for (const byte of bytes) hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn
  return `${bytes.length}:${hash.toString(16)}`
}

/** Repeatable pseudo-random bytes (xorshift32). */
function randomBytes(seed: number, length: number): Uint8Array {
  let state = seed >>> 0 || 1
  return Uint8Array.from({ length }, () => {
    state ^= state << 13
    state >>>= 0
    state ^= state >>> 17
    state ^= state << 5
    state >>>= 0
    return state & 0xff
  })
}

describe('fingerprint', () => {
  it.each([
    ['', '0:cbf29ce484222325'],
    ['a', '1:af63dc4c8601ec8c'],
    ['foobar', '6:85944171f73967e8'],
  ])('%j gives %s', (text, expected) => {
    expect(fingerprint(new TextEncoder().encode(text))).toBe(expected)
  })

  it('is the absent mark for no file', () => {
    expect(fingerprint(null)).toBe(kAbsent)
  })

  it('agrees with a BigInt FNV-1a for bytes including 0x00 and 0xff', () => {
    const samples = [
      new Uint8Array([0x00]),
      new Uint8Array([0xff]),
      new Uint8Array([0x00, 0xff, 0x00, 0xff]),
      new Uint8Array(64).fill(0xff),
      new Uint8Array(64),
      Uint8Array.from({ length: 256 }, (_, i) => i),
      ...Array.from({ length: 40 }, (_, i) => randomBytes(0x9e3779b9 * (i + 1), (i * 37) % 300)),
    ]
    for (const bytes of samples) expect(fingerprint(bytes)).toBe(reference(bytes))
  })
})

import { describe, expect, it } from 'vitest'
import { bytesFromAnswer, bytesToWrite, decodeExternalRead, decodeRead } from '../../src/runtime/encoding'
import { useChineseTexts } from '../support/language'

useChineseTexts()

const every = Uint8Array.from({ length: 256 }, (_, i) => i)
const buffer = Buffer.from(every)

describe('decodeRead', () => {
  it.each([
    ['no encoding', undefined, every],
    ['"buffer"', 'buffer', every],
    ['{encoding: null}', { encoding: null }, every],
    ['"hex"', 'hex', buffer.toString('hex')],
    ['{encoding: "hex"}', { encoding: 'hex' }, buffer.toString('hex')],
    ['"base64"', 'base64', buffer.toString('base64')],
    ['"base64url"', 'base64url', buffer.toString('base64url')],
    ['"utf16le"', 'utf16le', buffer.toString('utf16le')],
    ['"ucs2"', 'ucs2', buffer.toString('utf16le')],
    ['"ucs-2"', 'ucs-2', buffer.toString('utf16le')],
    ['"utf8"', 'utf8', buffer.toString('utf8')],
    ['an unknown name', 'klingon', buffer.toString('utf8')],
  ])('decodes all 256 byte values with %s', (_name, encoding, expected) => {
    expect(decodeRead(every, encoding as never)).toEqual(expected)
  })

  it.each(['ascii', 'binary', 'latin1'])('reads "%s" as windows-1252', (encoding) => {
    const text = decodeRead(every, encoding) as string
    expect(text).toHaveLength(256)
    expect([text[0x00], text[0x41], text[0x80], text[0x81], text[0x8a], text[0x99], text[0x9f], text[0xa0], text[0xe9], text[0xff]]).toEqual([
      '\u0000', 'A', '€', '\u0081', 'Š', '™', 'Ÿ', '\u00a0', 'é', 'ÿ',
    ])
    // Every byte outside 0x80..0x9f is the code point of the same value.
    expect([...text].every((c, i) => (i >= 0x80 && i < 0xa0) || c.charCodeAt(0) === i)).toBe(true)
  })

  it.each([
    ['an empty read', [], '', '', ''],
    ['one byte', [0xfb], 'fb', '+w==', '-w'],
    ['two bytes', [0xfb, 0xff], 'fbff', '+/8=', '-_8'],
    ['three bytes', [0, 0, 0], '000000', 'AAAA', 'AAAA'],
  ])('gives hex and both Base64 forms of %s', (_name, input, hex, base64, base64url) => {
    const bytes = Uint8Array.from(input)
    expect([decodeRead(bytes, 'hex'), decodeRead(bytes, 'base64'), decodeRead(bytes, 'base64url')]).toEqual([hex, base64, base64url])
  })

  it('drops an odd last byte of UTF-16LE and keeps a lone surrogate', () => {
    expect(decodeRead(Uint8Array.from([0x41, 0, 0x42]), 'utf16le')).toBe('A')
    expect(decodeRead(Uint8Array.from([0x00, 0xd8, 0x41, 0x00]), 'utf16le')).toBe('\ud800A')
  })

  it('decodes a large read in one piece', () => {
    const large = new Uint8Array(300_000).fill(0x61)
    expect(decodeRead(large, 'base64')).toBe(Buffer.from(large).toString('base64'))
    expect(decodeRead(large, 'utf16le')).toBe('慡'.repeat(150_000))
  })
})

describe('decodeExternalRead', () => {
  it.each([
    ['no encoding', undefined, every],
    ['"utf16le"', 'utf16le', buffer.toString('utf16le')],
    ['"hex" (UTF-8 text)', 'hex', buffer.toString('utf8')],
    ['"buffer" (UTF-8 text)', 'buffer', buffer.toString('utf8')],
  ])('reads %s', (_name, encoding, expected) => {
    expect(decodeExternalRead(every, encoding)).toEqual(expected)
  })
})

describe('bytes on the wire', () => {
  it('accepts only arrays of byte values', () => {
    expect(bytesFromAnswer([0, 255])).toEqual(Uint8Array.from([0, 255]))
    for (const bad of [[256], [-1], [1.5], ['1'], 'abc', null, { 0: 1 }]) {
      expect(() => bytesFromAnswer(bad)).toThrow('原生接口返回了无效的二进制数据')
    }
  })

  it.each([
    ['text as UTF-8', 'é€', [0xc3, 0xa9, 0xe2, 0x82, 0xac]],
    ['an ArrayBuffer', Uint8Array.from([1, 2]).buffer, [1, 2]],
    ['a view into a larger buffer', new Uint8Array(Uint8Array.from([9, 1, 2, 9]).buffer, 1, 2), [1, 2]],
    ['an array of byte values', [0, 128, 255], [0, 128, 255]],
  ])('writes %s', (_name, data, expected) => {
    expect([...bytesToWrite(data as never)]).toEqual(expected)
  })
})

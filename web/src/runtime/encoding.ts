// Byte encodings of the runtime's file reads, with the names and results of Node's fs.

import { kInvalidBinary } from '../host/ipc'
import { translate } from '../i18n'

export type EncodingOption = string | { encoding?: string | null } | null | undefined

/** The encoding named by a read's option: the text itself, or its `encoding` member. */
export function encodingName(option: EncodingOption): string | undefined {
  if (typeof option === 'string') return option
  if (option && typeof option === 'object' && typeof option.encoding === 'string') return option.encoding
  return undefined
}

/** Bytes from an answer's array of byte values; anything else is refused. */
export function bytesFromAnswer(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value
  if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return Uint8Array.from(value as number[])
  }
  throw new Error(translate(kInvalidBinary))
}

/** Bytes to write: text as UTF-8, buffers and views as their bytes, arrays of byte values as they are. */
export function bytesToWrite(data: string | ArrayBuffer | ArrayBufferView | readonly number[]): Uint8Array {
  if (typeof data === 'string') return new TextEncoder().encode(data)
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  return Uint8Array.from(data)
}

const kHex = '0123456789abcdef'

export function toHex(bytes: Uint8Array): string {
  let out = ''
  for (const byte of bytes) out += kHex[byte >> 4]! + kHex[byte & 15]!
  return out
}

const kChunk = 0x8000

/** Each byte as the code unit of the same value. */
function binaryString(bytes: Uint8Array): string {
  let out = ''
  for (let i = 0; i < bytes.length; i += kChunk) {
    out += String.fromCharCode(...bytes.subarray(i, i + kChunk))
  }
  return out
}

export function toBase64(bytes: Uint8Array): string {
  return btoa(binaryString(bytes))
}

export function toBase64Url(bytes: Uint8Array): string {
  return toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

/** Little-endian UTF-16 code units; an odd last byte is dropped and lone surrogates kept, as Node does. */
export function fromUtf16le(bytes: Uint8Array): string {
  let out = ''
  const units: number[] = []
  for (let i = 0; i + 1 < bytes.length; i += 2) {
    units.push(bytes[i]! | (bytes[i + 1]! << 8))
    if (units.length === kChunk) {
      out += String.fromCharCode(...units)
      units.length = 0
    }
  }
  return out + String.fromCharCode(...units)
}

// Code points of windows-1252's bytes 0x80 to 0x9f; every other byte is its own code point.
// (Some TextDecoder implementations decode the label as ISO-8859-1, so the table is ours.)
const kWindows1252High = [
  0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152, 0x8d, 0x17d, 0x8f,
  0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178,
]

export function fromWindows1252(bytes: Uint8Array): string {
  let out = ''
  const units: number[] = []
  for (const byte of bytes) {
    units.push(byte >= 0x80 && byte < 0xa0 ? kWindows1252High[byte - 0x80]! : byte)
    if (units.length === kChunk) {
      out += String.fromCharCode(...units)
      units.length = 0
    }
  }
  return out + String.fromCharCode(...units)
}

export function fromUtf8(bytes: Uint8Array): string {
  return new TextDecoder('utf-8').decode(bytes)
}

/**
 * A read's bytes in `encoding`: none or "buffer" gives the bytes; "hex", "base64" and
 * "base64url" their text forms; "utf16le", "ucs2" and "ucs-2" UTF-16LE text; "ascii",
 * "binary" and "latin1" windows-1252 text; any other name UTF-8 text.
 */
export function decodeRead(bytes: Uint8Array, option: EncodingOption): Uint8Array | string {
  const encoding = encodingName(option)
  switch (encoding) {
    case undefined:
    case 'buffer':
      return bytes
    case 'hex':
      return toHex(bytes)
    case 'base64':
      return toBase64(bytes)
    case 'base64url':
      return toBase64Url(bytes)
    case 'utf16le':
    case 'ucs2':
    case 'ucs-2':
      return fromUtf16le(bytes)
    case 'ascii':
    case 'binary':
    case 'latin1':
      return fromWindows1252(bytes)
    default:
      return fromUtf8(bytes)
  }
}

/** An outside file's bytes: none gives the bytes, "utf16le" UTF-16LE text, any other name UTF-8 text. */
export function decodeExternalRead(bytes: Uint8Array, option: EncodingOption): Uint8Array | string {
  const encoding = encodingName(option)
  if (encoding === undefined) return bytes
  return encoding === 'utf16le' ? fromUtf16le(bytes) : fromUtf8(bytes)
}

// Reading a skill package: the one SKILL.md of a ZIP archive, found through the archive's own
// central directory (raw names and file types) and inflated in pieces under a size limit.
import { Inflate } from 'fflate'
import { cutTitle } from '../../storage/ids'
import { parseSkillHeader } from './header'
import {
  kArchiveTooLarge,
  kArchiveUnreadable,
  kInstructionsRequired,
  kInstructionsUnreadable,
  kSeveralSkills,
  kSkillMdMissing,
  kUnpackedTooLarge,
  kUnsafeEntry,
} from './texts'

export const kMaxArchiveBytes = 67_108_864
const kPieceBytes = 65_536

export interface SkillArchive {
  title: string
  instructions: string
  entry: string
}

interface CentralEntry {
  rawName: Uint8Array
  name: string
  method: number
  flags: number
  compressedSize: number
  madeBy: number
  externalAttributes: number
  localOffset: number
}

const utf8 = new TextDecoder('utf-8')

function fail(text: string): never {
  throw new Error(text)
}

function readZip64(extra: DataView, sizes: { compressed: number; uncompressed: number; offset: number }): void {
  let at = 0
  while (at + 4 <= extra.byteLength) {
    const id = extra.getUint16(at, true)
    const length = extra.getUint16(at + 2, true)
    if (id === 0x0001) {
      let field = at + 4
      const next = (): number => {
        if (field + 8 > at + 4 + length) fail(kArchiveUnreadable)
        const value = Number(extra.getBigUint64(field, true))
        field += 8
        return value
      }
      if (sizes.uncompressed === 0xffffffff) sizes.uncompressed = next()
      if (sizes.compressed === 0xffffffff) sizes.compressed = next()
      if (sizes.offset === 0xffffffff) sizes.offset = next()
      return
    }
    at += 4 + length
  }
}

function centralDirectory(bytes: Uint8Array): CentralEntry[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  let end = -1
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 22 - 65_535); at--) {
    if (view.getUint32(at, true) === 0x06054b50) {
      end = at
      break
    }
  }
  if (end < 0) fail(kArchiveUnreadable)
  let count = view.getUint16(end + 10, true)
  let offset = view.getUint32(end + 16, true)
  if ((count === 0xffff || offset === 0xffffffff) && end >= 20 && view.getUint32(end - 20, true) === 0x07064b50) {
    const record = Number(view.getBigUint64(end - 12, true))
    if (record + 56 > bytes.length || view.getUint32(record, true) !== 0x06064b50) fail(kArchiveUnreadable)
    count = Number(view.getBigUint64(record + 32, true))
    offset = Number(view.getBigUint64(record + 48, true))
  }
  const entries: CentralEntry[] = []
  let at = offset
  for (let i = 0; i < count; i++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== 0x02014b50) fail(kArchiveUnreadable)
    const nameLength = view.getUint16(at + 28, true)
    const extraLength = view.getUint16(at + 30, true)
    const commentLength = view.getUint16(at + 32, true)
    if (at + 46 + nameLength + extraLength + commentLength > bytes.length) fail(kArchiveUnreadable)
    const rawName = bytes.subarray(at + 46, at + 46 + nameLength)
    const sizes = {
      compressed: view.getUint32(at + 20, true),
      uncompressed: view.getUint32(at + 24, true),
      offset: view.getUint32(at + 42, true),
    }
    readZip64(new DataView(bytes.buffer, bytes.byteOffset + at + 46 + nameLength, extraLength), sizes)
    entries.push({
      rawName,
      name: utf8.decode(rawName),
      method: view.getUint16(at + 10, true),
      flags: view.getUint16(at + 8, true),
      compressedSize: sizes.compressed,
      madeBy: view.getUint16(at + 4, true) >> 8,
      externalAttributes: view.getUint32(at + 38, true),
      localOffset: sizes.offset,
    })
    at += 46 + nameLength + extraLength + commentLength
  }
  return entries
}

/** The SKILL.md entry: at the root, else the only one inside one top-level folder. */
function skillEntry(entries: CentralEntry[]): CentralEntry {
  const candidates = entries.filter((entry) => {
    const parts = entry.name.split(/[\\/]/)
    if (parts[0] === '__MACOSX') return false
    return parts[parts.length - 1] === 'SKILL.md' && parts.length <= 2
  })
  const root = candidates.filter((entry) => entry.name.split(/[\\/]/).length === 1)
  if (root.length > 1) fail(kSeveralSkills)
  if (root[0]) return root[0]
  if (candidates.length > 1) fail(kSeveralSkills)
  return candidates[0] ?? fail(kSkillMdMissing)
}

const kUnixHost = 3
const kFileTypeMask = 0o170000
const kRegularFile = 0o100000

function checkEntry(entry: CentralEntry): void {
  if (entry.rawName.includes(0)) fail(kUnsafeEntry)
  const name = entry.name
  if (utf8.decode(new TextEncoder().encode(name)) !== name || name.includes('\uFFFD')) fail(kUnsafeEntry)
  if (/[\\:\0]/.test(name) || name.startsWith('/') || name.split('/').includes('..')) fail(kUnsafeEntry)
  if (entry.madeBy === kUnixHost) {
    const type = (entry.externalAttributes >>> 16) & kFileTypeMask
    if (type !== 0 && type !== kRegularFile) fail(kUnsafeEntry)
  }
  if ((entry.externalAttributes & 0x10) !== 0) fail(kUnsafeEntry)
}

function entryContent(bytes: Uint8Array, entry: CentralEntry): Uint8Array {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const at = entry.localOffset
  if (at + 30 > bytes.length || view.getUint32(at, true) !== 0x04034b50) fail(kArchiveUnreadable)
  const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true)
  if (start + entry.compressedSize > bytes.length) fail(kArchiveUnreadable)
  if ((entry.flags & 0x1) !== 0) fail(kArchiveUnreadable)
  const compressed = bytes.subarray(start, start + entry.compressedSize)
  const pieces: Uint8Array[] = []
  let total = 0
  const keep = (piece: Uint8Array) => {
    total += piece.length
    if (total > kMaxArchiveBytes) fail(kUnpackedTooLarge)
    pieces.push(piece)
  }
  if (entry.method === 0) {
    for (let from = 0; from < compressed.length; from += kPieceBytes) keep(compressed.slice(from, from + kPieceBytes))
  } else if (entry.method === 8) {
    const inflate = new Inflate((piece) => keep(piece))
    try {
      for (let from = 0; from < compressed.length; from += kPieceBytes) {
        const last = from + kPieceBytes >= compressed.length
        inflate.push(compressed.subarray(from, from + kPieceBytes), last)
      }
      if (compressed.length === 0) inflate.push(new Uint8Array(0), true)
    } catch (error) {
      if (error instanceof Error && error.message === kUnpackedTooLarge) throw error
      fail(kArchiveUnreadable)
    }
  } else {
    fail(kArchiveUnreadable)
  }
  const content = new Uint8Array(total)
  let offset = 0
  for (const piece of pieces) {
    content.set(piece, offset)
    offset += piece.length
  }
  return content
}

/**
 * Reads the skill in a package: its title (the header name, at most 50 characters), the
 * SKILL.md text and that entry's path in the archive. Throws with the page's text for a
 * package that is too large, unreadable, unsafe, without exactly one skill, or blank.
 */
export async function readSkillArchive(file: Blob): Promise<SkillArchive> {
  if (file.size > kMaxArchiveBytes) fail(kArchiveTooLarge)
  const bytes = new Uint8Array(await file.arrayBuffer())
  const entry = skillEntry(centralDirectory(bytes))
  checkEntry(entry)
  let instructions: string
  try {
    instructions = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(entryContent(bytes, entry))
  } catch (error) {
    if (error instanceof TypeError) fail(kInstructionsUnreadable)
    throw error
  }
  if (instructions.replace(/^\uFEFF/, '').trim() === '') fail(kInstructionsRequired)
  const header = parseSkillHeader(instructions)
  return { title: String(cutTitle(header.name)), instructions, entry: entry.name }
}

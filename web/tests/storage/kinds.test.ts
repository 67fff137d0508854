import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { kControlKinds, kQuietKinds, kStorageKinds, kWriteKinds, type OperationMembers, type StorageKind, type StorageOperation } from '../../src/storage/kinds'

// The host's kind table: the rows `{"name", Kind::…, Group::…, single statement},` of the
// constant kKinds in src/storage/operation.hpp, in order.
function hostKinds(): { name: string; group: string }[] {
  const source = readFileSync(join(__dirname, '../../../src/storage/operation.hpp'), 'utf8')
  const start = source.search(/\bkKinds\[\]\s*=\s*\{/)
  if (start < 0) throw new Error('operation.hpp holds no table kKinds')
  const rows = source.slice(start, source.indexOf('\n};', start))
  return [...rows.matchAll(/^\s*\{"([^"]+)",\s*Kind::\w+,\s*Group::(\w+),\s*(?:true|false)\},$/gm)].map((row) => ({
    name: row[1]!,
    group: row[2]!,
  }))
}

describe('the storage kind table', () => {
  it('names exactly the kinds of the host table, in its order, with the same groups', () => {
    const host = hostKinds()
    expect(host.length).toBeGreaterThan(0)
    expect(Object.entries(kStorageKinds).map(([name, traits]) => ({ name, group: traits.group }))).toEqual(host)
  })

  it('derives the sets the queue uses', () => {
    expect([...kControlKinds]).toEqual(['info', 'flush', 'backup', 'move', 'open_directory'])
    expect([...kQuietKinds]).toEqual(['backup', 'move', 'open_directory'])
    expect([...kWriteKinds]).toEqual(['put', 'add', 'bulk_add', 'clear', 'delete', 'delete_session'])
  })

  it('refuses a misspelt kind and a kind without its members at type level', () => {
    // One operation shape per kind: no shape without a kind, no kind without a shape.
    type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false
    const shapesMatchKinds: Same<keyof OperationMembers, StorageKind> = true
    // @ts-expect-error a kind that is not in the table
    const misspelt: StorageOperation = { kind: 'delet', table: 'chat', id: 'm1' }
    // @ts-expect-error "get" names its record
    const unnamed: StorageOperation = { kind: 'get', table: 'chat' }
    expect([misspelt.kind, unnamed.kind, shapesMatchKinds]).toEqual(['delet', 'get', true])
  })
})

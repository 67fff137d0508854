import { describe, expect, it } from 'vitest'
import { RuntimeAction, RuntimeActionTraits, type ActionTraits } from '../../src/bridge/runtimeActions'
import { hostTableNames, hostTableRows } from '../support/hostTables'

const kHostTable = ['src/node_runtime/dispatch.cpp', 'kActions'] as const

/** What a row of the host's table says of its action: Scope::closes, `.answers_bytes = true`, `.writes = true`. */
function hostTraits(row: string): ActionTraits {
  const traits: ActionTraits = {}
  if (/\bScope::closes\b/.test(row)) traits.closes = true
  if (/\.answers_bytes\s*=\s*true\b/.test(row)) traits.answersBytes = true
  if (/\.writes\s*=\s*true\b/.test(row)) traits.writes = true
  return traits
}

describe('the page runtime action table', () => {
  it('names exactly the actions of the host dispatch table, in its order', () => {
    const names = hostTableNames(...kHostTable)
    expect(names).toHaveLength(25)
    expect(Object.values(RuntimeAction)).toEqual(names)
  })

  it('gives every action the traits of its row in the host table', () => {
    const host = Object.fromEntries(hostTableRows(...kHostTable).map(({ name, rest }) => [name, hostTraits(rest)]))
    expect(RuntimeActionTraits).toEqual(host)
    // The rows were read: each trait is found on some row.
    const found = Object.values(host).flatMap((traits) => Object.keys(traits))
    expect(new Set(found)).toEqual(new Set(['closes', 'answersBytes', 'writes']))
  })

  // The reading above must see the forms the host's rows take.
  it.each([
    ['{.scope = Scope::closes}},', { closes: true }],
    ['{.scope = Scope::file,    .run = typed<requests::path, read>, .answers_bytes = true}},', { answersBytes: true }],
    ['{.scope = Scope::file, .run = typed<requests::write, write>, .writes = true}},', { writes: true }],
    ['{.scope = Scope::file, .run = typed<requests::path, readdir>}},', {}],
    ['{.scope = Scope::file, .writes = false}},', {}],
  ] as const)('reads %j', (row, traits) => {
    expect(hostTraits(row)).toEqual(traits)
  })
})

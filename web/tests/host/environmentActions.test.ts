import { describe, expect, it } from 'vitest'
import { EnvironmentAction, environmentRequest } from '../../src/host/environmentActions'
import { hostTableNames } from '../support/hostTables'

describe('the page local-environment action table', () => {
  it('names exactly the actions of the host command table, in its order', () => {
    const names = hostTableNames('src/local_environment/command.cpp', 'kActions')
    expect(names).toHaveLength(10)
    expect(Object.values(EnvironmentAction)).toEqual(names)
  })

  it('keys every action by its own name', () => {
    for (const [key, name] of Object.entries(EnvironmentAction)) expect(key).toBe(name)
  })

  // The command's parameters as the screen sends them: the action first, then what it reads.
  it.each([
    [() => environmentRequest('status'), '{"action":"status"}'],
    [() => environmentRequest('locale', { locale: 'en-US' }), '{"action":"locale","locale":"en-US"}'],
    [() => environmentRequest('select', { kind: 'node', path: '/usr/bin/node' }), '{"action":"select","kind":"node","path":"/usr/bin/node"}'],
    [() => environmentRequest('packages', { kind: 'python', packages: ['numpy'] }), '{"action":"packages","kind":"python","packages":["numpy"]}'],
  ] as const)('builds %#: %s', (build, wire) => {
    expect(JSON.stringify(build())).toBe(wire)
  })
})

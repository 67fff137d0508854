import { describe, expect, it } from 'vitest'
import { buildToolServers } from '../../src/runtime/toolServers'
import { dedupeServers, requestServers } from '../../src/extensions/requestServers'

describe('servers of a chat request', () => {
  it.each([
    ['by id, first position, last entry', [{ id: 1, label: 'a' }, { id: 2 }, { id: '1', label: 'b' }], [{ id: '1', label: 'b' }, { id: 2 }]],
    ['by url without id', [{ url: 'https://h/x', label: 'a' }, { url: 'https://h/x', label: 'b' }], [{ url: 'https://h/x', label: 'b' }]],
    ['by label without id or url', [{ label: 'L', type: 'remote' }, { label: 'M' }, { label: 'L', type: 'local' }], [{ label: 'L', type: 'local' }, { label: 'M' }]],
    ['id wins over url', [{ id: 'x', url: 'https://h' }, { id: 'y', url: 'https://h' }], [{ id: 'x', url: 'https://h' }, { id: 'y', url: 'https://h' }]],
    ['entries without any key stay', [{ type: 'remote' }, { type: 'remote' }], [{ type: 'remote' }, { type: 'remote' }]],
  ])('de-duplicates %s', (_name, servers, answer) => {
    expect(dedupeServers(servers as never)).toEqual(answer)
  })

  const installed = [
    { id: 'r1', type: 'remote', url: 'https://h/1', label: 'R1', auth_type: 'auth', auth_key: 'k' },
    { id: 'p1', type: 'plugin', label: 'P1' },
    { id: 'l1', type: 'local', command: 'npx x', label: 'L1' },
  ]

  it.each([
    ['no skill', [{ id: 'c1', type: 'remote' }], undefined, [{ id: 'c1', type: 'remote' }]],
    ['skill servers follow the chosen ones', [{ id: 'c1', type: 'remote' }], { mcp_ids: ['r1', 'p1', 'l1'] }, [{ id: 'c1', type: 'remote' }, installed[0], installed[1]]],
    ['skill servers named by its mcps', [], { mcps: [{ id: 'r1' }] }, [installed[0]]],
    ['a chosen skill server no longer installed is dropped', [{ id: 'gone', type: 'remote' }, { id: 'c1' }], { mcp_ids: ['gone'] }, [{ id: 'c1' }]],
    ['a chosen installed skill server is replaced by the installed entry', [{ id: 'r1', type: 'remote', label: 'old' }], { mcp_ids: ['r1'] }, [installed[0]]],
  ])('%s', (_name, chosen, skill, answer) => {
    expect(requestServers(chosen as never, skill as never, installed as never)).toEqual(answer)
  })

  it('the credentials reach extensions.mcps', () => {
    const servers = buildToolServers(requestServers([], { mcp_ids: ['r1'] }, installed as never), { is_mcp: true }, 'cloud')
    expect(servers).toEqual([expect.objectContaining({ id: 'r1', auth_type: 'auth', auth_key: 'k', url: 'https://h/1' })])
  })
})

import { describe, expect, it } from 'vitest'
import { buildToolServers } from '../../src/runtime/toolServers'
import { chatRequestServers, dedupeServers, requestServers } from '../../src/extensions/requestServers'
import { chosenServers, withServerChoice } from '../../src/extensions/conversationServers'

const installed = [
  { id: 'r1', type: 'remote', url: 'https://h/1', label: 'R1', auth_type: 'auth', auth_key: 'k' },
  { id: 'p1', type: 'plugin', label: 'P1' },
  { id: 'l1', type: 'local', command: 'npx x', label: 'L1' },
]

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

describe('a chat request', () => {
  it('sends the servers of the session as extensions.mcps', async () => {
    const { useConversation } = await import('../../src/chat/conversation')
    const { chatRequestServers } = await import('../../src/extensions/requestServers')
    const sessions = new Map<string, any>()
    const store = {
      getSessions: async () => [...sessions.values()],
      getSession: async (id: string) => sessions.get(id),
      addSession: async (s: any) => (sessions.set(s.id, s), s.id),
      setSession: async (s: any) => (sessions.set(s.id, s), s.id),
      delSession: async () => undefined,
      getMessages: async () => [],
      addMessage: async (m: any) => m.id,
      setMessage: async (m: any) => m.id,
      delMessage: async () => undefined,
      clearMessage: async () => 0,
    }
    const contexts: any[] = []
    const chat = useConversation({
      storage: store as never,
      send: async (context) => (contexts.push(context), ''),
      toolServers: (session, options) => chatRequestServers({ ...session, mcps: [{ id: 'c1', type: 'remote', url: 'https://h/c' }], skill: { mcp_ids: ['r1'] } }, installed as never, { is_mcp: true }, options.agentEnvironment),
    })
    expect(await chat.sendTurn('hi', { model: 'm' })).toBe(true)
    expect(contexts[0].extensions.mcps.map((server: any) => server.id)).toEqual(['c1', 'r1'])
    expect(contexts[0].extensions.mcps[1]).toMatchObject({ auth_type: 'auth', auth_key: 'k' })
  })
})

describe('servers chosen for a conversation', () => {
  const scope = (id: string, tool: string) => JSON.stringify([id, tool])
  const session = {
    id: 's1',
    mcps: [{ id: 'r1', type: 'remote', url: 'https://h/1', label: 'R1 (old)', auth_type: 'auth', auth_key: 'old' }],
    agent_permissions: { workspace: '/w', allowed_tools: [scope('r1', 'echo'), scope('l1', 'delete_file'), scope('builtin-local-agent', 'bash_exec')], calls: { c: 'once' } },
  }

  it.each([
    ['choosing adds a copy of the installed record', installed[2], true, ['r1', 'l1'], session.agent_permissions.allowed_tools],
    ['choosing again keeps one entry', installed[0], true, ['r1'], session.agent_permissions.allowed_tools],
    ['dropping removes the server and its session approvals only', installed[0], false, [], [scope('l1', 'delete_file'), scope('builtin-local-agent', 'bash_exec')]],
  ])('%s', (_name, server, on, ids, allowed) => {
    const next = withServerChoice(session, server as never, on)
    expect(chosenServers(next).map((entry) => entry.id)).toEqual(ids)
    expect((next.agent_permissions as { allowed_tools: string[] }).allowed_tools).toEqual(allowed)
    expect((next.agent_permissions as { calls: unknown }).calls).toEqual({ c: 'once' })
  })

  it('a request carries the chosen servers as installed now, the built-in one last', () => {
    const chosen = withServerChoice(session, installed[2] as never, true)
    const sent = chatRequestServers(chosen, installed as never, undefined, 'local')
    expect(sent.map((entry) => [entry.id, entry.label])).toEqual([['r1', 'R1'], ['l1', 'L1'], ['builtin-local-agent', expect.any(String)]])
    expect(sent[0]).toMatchObject({ auth_key: 'k', url: 'https://h/1' })
    expect(chatRequestServers(chosen, installed as never, undefined, 'cloud').map((entry) => entry.id)).toEqual(['r1'])
  })
})

// The skill steps of the tool-call relay's prepare: the selected skill outside agent mode, the
// mounts and catalogue of a cloud turn, and the host preparation of a local turn.
import { describe, expect, it } from 'vitest'
import { kBaseGuidance } from '../../src/runtime/agentGuidance'
import { AgentToolHost } from '../../src/runtime/agentTools'
import { ToolCallRelay } from '../../src/relay/toolCallRelay'
import { builtinServer } from '../../src/runtime/toolServers'
import { createSkillStore } from '../../src/extensions/skills/store'
import { FakeRelayBridge, FakeService, kSession, MemorySessions } from '../runtime/relayFixture'
import { FakeToolRuntime } from '../runtime/fakeToolRuntime'
import { kBaseUrl, MemoryStorage, servingFetch, skillZip } from './skillFixtures'
import { useChineseTexts } from '../support/language'

useChineseTexts()

const writer = { id: 's1', title: 'Writer', desc: 'Writes', zip_fid: 'f1', zip_furl: '/files/f1/skill.zip' }
const kReady = { ready: true, entry: '/data/skills/Writer/package/SKILL.md', directory: '/data/skills/Writer/package' }

function setup(mode: 'chat' | 'cloud' | 'local', selected?: object) {
  const service = new FakeService()
  const bridge = new FakeRelayBridge()
  const runtime = new FakeToolRuntime()
  const sessions = new MemorySessions()
  const store = createSkillStore(new MemoryStorage())
  store.list.push(writer)
  const context: Record<string, any> = {
    session_id: kSession,
    mode: mode === 'chat' ? 'chat' : 'agent',
    agent_mode: mode === 'chat' ? undefined : mode,
    system_message: '',
    files: [{ url: 'doc', name: 'doc.txt' }],
    extensions: { mcps: mode === 'local' ? [builtinServer()] : [] },
  }
  const session = { ...sessions.records.get(kSession), ...(selected ? { skill: selected } : {}) }
  const fetch = servingFetch(new Map([['http://service.test/files/f1/skill.zip', skillZip('---\nname: Writer\n---\nWrite well.', 'w/')]]))
  const relay = new ToolCallRelay(context, service.post, undefined, {
    session,
    bridge: () => bridge,
    openToolHost: async (sessionId) => new AgentToolHost(runtime, sessionId, { bridge }),
    mobile: false,
    skills: { store, desktop: false, download: { fetch, baseUrl: kBaseUrl } },
  })
  return { relay, context, bridge, store }
}

describe('skills in the relay\'s prepare', () => {
  it('a chat turn gets the selected skill\'s instructions, downloaded once and stored', async () => {
    const { relay, context, store } = setup('chat', writer)
    await relay.prepare()
    expect(context.system_message).toEqual(['---\nname: Writer\n---\nWrite well.'])
    expect(store.entries).toEqual({ f1: 'w/SKILL.md' })
    await relay.close()
  })

  it('an agent turn does not add the selected skill\'s instructions as a system message', async () => {
    const { relay, context } = setup('cloud', writer)
    await relay.prepare()
    expect(context.system_message).toHaveLength(2)
    expect(context.system_message).not.toContain('---\nname: Writer\n---\nWrite well.')
    await relay.close()
  })

  it('a cloud turn mounts the packages and gets the catalogue after the base guidance', async () => {
    const { relay, context } = setup('cloud', writer)
    await relay.prepare()
    expect(context.files).toEqual([
      { url: 'doc', name: 'doc.txt' },
      { url: '/files/f1/skill.zip', name: 'Writer', mount: '{SKILLWORKDIR}/Writer' },
    ])
    expect(context.system_message[0]).toBe(kBaseGuidance)
    expect(context.system_message[1]).toContain('"file": "{SKILLWORKDIR}/Writer/w/SKILL.md"')
    expect(context.system_message[1]).toContain('"selected": true')
    await relay.close()
  })

  it('a local turn prepares each skill after the tools are open; the catalogue follows the agent\'s message', async () => {
    const { relay, context, bridge } = setup('local')
    bridge.handler = async (method, params) => (method === 'skill_prepare' && params.action === 'probe' ? { ...kReady, instructions: '---\nname: Writer\n---\nx', archive_entry: 'SKILL.md' } : {})
    await relay.prepare()
    const prepare = bridge.calls.find((call) => call.method === 'skill_prepare')!
    expect(prepare.params).toMatchObject({ action: 'probe', skill_id: 's1', zip_fid: 'f1', directory_name: 'Writer', instructions: true })
    const system = context.system_message as string[]
    expect(system.at(-2)).toContain('<localenv>')
    expect(system.at(-1)!.startsWith('<skills_instructions>\nThe following catalog lists all installed Skills.')).toBe(true)
    expect(system.at(-1)).toContain(`"file": "${kReady.entry}"`)
    await relay.close()
  })

  it('a local turn whose skill is not ready fails before the request is sent', async () => {
    const { relay, bridge } = setup('local')
    bridge.handler = async (method, params) => (method === 'skill_prepare' && params.action === 'probe' ? { ready: true, entry: kReady.entry } : {})
    await expect(relay.prepare()).rejects.toThrow('Skill resources are not ready')
    expect(relay.aborted).toBe(true)
  })
})

// The installed-skills store, the folder names of skills, installing and uninstalling.
import { describe, expect, it, vi } from 'vitest'
import { skillDirectoryNames } from '../../src/extensions/skills/directories'
import { installSkill, uninstallSkill } from '../../src/extensions/skills/install'
import { deleteObsoletePackageDatabase, loadSkillState, saveSkillState, type SkillRecord } from '../../src/extensions/skills/store'
import { environment, MemoryStorage, ScriptedBridge, servingFetch, skillZip } from './skillFixtures'

describe('the store', () => {
  it('drops texts of unlisted packages, listed and repeated removals, and empty keys', () => {
    const storage = new MemoryStorage()
    storage.setItem('app_skill_entries', JSON.stringify({ stale: 'SKILL.md' }))
    const state = {
      list: [{ id: 's1', zip_fid: 'f1' }, { id: 's2' }],
      instructions: { f1: 'one', f2: 'gone' },
      entries: {},
      pendingRemovals: ['old', 's1', 'old', 'other'],
    }
    saveSkillState(state, storage)
    expect(JSON.parse(storage.getItem('app_skills')!)).toEqual({ list: state.list })
    expect(JSON.parse(storage.getItem('app_skill_instructions')!)).toEqual({ f1: 'one' })
    expect(storage.getItem('app_skill_entries')).toBeNull()
    expect(JSON.parse(storage.getItem('app_skill_pending_removals')!)).toEqual(['old', 'other'])
    expect(loadSkillState(storage)).toEqual({ ...state, instructions: { f1: 'one' }, pendingRemovals: ['old', 'other'] })

    saveSkillState({ list: [], instructions: {}, entries: {}, pendingRemovals: [] }, storage)
    expect([...storage.values.keys()]).toEqual([])
  })

  it('reads unreadable keys as empty', () => {
    const storage = new MemoryStorage()
    storage.setItem('app_skills', '{"list": 3}')
    storage.setItem('app_skill_instructions', 'not json')
    storage.setItem('app_skill_pending_removals', '["a", 2]')
    expect(loadSkillState(storage)).toEqual({ list: [], instructions: {}, entries: {}, pendingRemovals: ['a'] })
  })

  it('deletes the old package database and only logs a failure', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const request: { onerror: ((event: unknown) => void) | null; error?: unknown } = { onerror: null, error: 'blocked' }
    const deleteDatabase = vi.fn(() => request)
    deleteObsoletePackageDatabase({ deleteDatabase })
    expect(deleteDatabase).toHaveBeenCalledWith('app-skill-packages')
    request.onerror?.({})
    deleteObsoletePackageDatabase({
      deleteDatabase: () => {
        throw new Error('no database')
      },
    })
    expect(warn).toHaveBeenCalledTimes(2)
    warn.mockRestore()
  })
})

describe('skillDirectoryNames', () => {
  const cases: Array<{ name: string; list: SkillRecord[]; expected: Record<string, string> }> = [
    { name: 'Report and report: the first id keeps the title', list: [{ id: 'b.2', title: 'report' }, { id: 'a1', title: 'Report' }], expected: { a1: 'Report', 'b.2': 'report-b-2' } },
    { name: 'a third clash counts on', list: [{ id: 'x', title: 'A' }, { id: 'y', title: 'a' }, { id: 'z', title: 'A-z' }, { id: 'zz', title: 'a-zz' }], expected: { x: 'A', y: 'a-y', z: 'A-z', zz: 'a-zz' } },
    { name: 'the same id part twice', list: [{ id: 'k', title: 'T' }, { id: 'l', title: 'T-l' }, { id: 'm', title: 't' }], expected: { k: 'T', l: 'T-l', m: 't-m' } },
    { name: 'device names', list: [{ id: '1', title: 'con' }, { id: '2', title: 'LPT1.txt' }, { id: '3', title: 'console' }], expected: { '1': '_con', '2': '_LPT1.txt', '3': 'console' } },
    { name: 'forbidden characters and dots', list: [{ id: '1', title: '..a<b>:c"d/e\\f|g?h*i\u0001j. .' }], expected: { '1': 'a-b--c-d-e-f-g-h-i-j' } },
    { name: 'empty and missing titles', list: [{ id: '1', title: '...' }, { id: '2' }, { title: 'no id' }], expected: { '1': 'Skill', '2': 'Skill-2' } },
    { name: 'NFC', list: [{ id: '1', title: 'Cafe\u0301' }], expected: { '1': 'Caf\u00e9' } },
    { name: 'a long id part', list: [{ id: 'a', title: 'x' }, { id: 'b'.repeat(60) + '/', title: 'X' }], expected: { a: 'x', ['b'.repeat(60) + '/']: `X-${'b'.repeat(40)}` } },
    // The cut to 50 code points may end on a space or a dot: the host refuses such a name.
    { name: 'a 51-character title with a space at 50', list: [{ id: '1', title: `${'a'.repeat(49)} b` }], expected: { '1': 'a'.repeat(49) } },
    { name: 'a title whose cut ends in dots', list: [{ id: '1', title: `${'a'.repeat(47)}...bcd` }], expected: { '1': 'a'.repeat(47) } },
    { name: '50 code points beyond the BMP', list: [{ id: '1', title: '😀'.repeat(51) }], expected: { '1': '😀'.repeat(50) } },
  ]
  it.each(cases)('$name', ({ list, expected }) => {
    expect(Object.fromEntries(skillDirectoryNames(list))).toEqual(expected)
  })

  it('never gives the host a name it refuses', () => {
    const titles = ['a'.repeat(49) + ' .', 'x'.repeat(49) + '..', ' . ', '\u0000', 'aux', `${'é'.repeat(49)} z`]
    const names = skillDirectoryNames(titles.map((title, i) => ({ id: `id${i}`, title })))
    for (const name of names.values()) {
      expect(name).not.toMatch(/^\.|[ .]$|[<>:"/\\|?*\u0000-\u001f]/)
      expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(240)
    }
  })
})

describe('installSkill and uninstallSkill', () => {
  const skill = { id: 's1', title: 'Writer', zip_fid: 'f1', zip_furl: '/files/f1/skill.zip' }

  it('downloads, reads and puts the skill first, replacing the same id', async () => {
    const bodies = new Map([['http://service.test/files/f1/skill.zip', skillZip('---\nname: W\n---\nDo it', 'w/')]])
    const { env, storage } = environment({ fetch: servingFetch(bodies) })
    env.store.list.push({ id: 'other', zip_fid: 'f0' }, { id: 's1', zip_fid: 'old' })
    expect(await installSkill({ skill }, env)).toBe(true)
    expect(env.store.list.map((s) => s.id)).toEqual(['s1', 'other'])
    expect(env.store.instructions).toEqual({ f1: '---\nname: W\n---\nDo it' })
    expect(JSON.parse(storage.getItem('app_skill_entries')!)).toEqual({ f1: 'w/SKILL.md' })
  })

  it('installs non-local servers first and stops on a cancelled configuration', async () => {
    const installed: unknown[] = []
    const servers = { installWithConfiguration: vi.fn(async (server: unknown) => (installed.push(server), installed.length < 2)) }
    const { env } = environment({ servers })
    const withServers = { ...skill, mcps: [{ id: 1, type: 'remote' }, { id: 2, command: 'npx srv' }, { id: 3, type: 'plugin' }, { id: 4, url: 'https://x' }] }
    const archive = new File([skillZip('Body') as BlobPart], 'skill.zip')
    expect(await installSkill({ skill: withServers, archive }, env)).toBe(false)
    expect(installed).toEqual([{ id: 1, type: 'remote' }, { id: 3, type: 'plugin' }])
    expect(env.store.list).toEqual([])
    expect(await installSkill({ skill: withServers, archive, installDependencies: false }, env)).toBe(true)
  })

  it('refuses a skill without its package and stores nothing for a bad one', async () => {
    const { env } = environment()
    await expect(installSkill({ skill: { id: 's', zip_fid: 'f' } }, env)).rejects.toThrow('技能缺少压缩包编号或下载地址')
    await expect(installSkill({ skill, archive: new File([skillZip(' ') as BlobPart], 'skill.zip') }, env)).rejects.toThrow('请填写指令')
    expect(env.store.list).toEqual([])
    expect(env.store.instructions).toEqual({})
  })

  const removals: Array<{ name: string; desktop: boolean; connected: boolean; fails?: boolean; sent: boolean; pending: string[] }> = [
    { name: 'desktop web view', desktop: true, connected: false, sent: true, pending: [] },
    { name: 'bridge connected', desktop: false, connected: true, sent: true, pending: [] },
    { name: 'browser tab without the bridge', desktop: false, connected: false, sent: false, pending: ['s1'] },
    { name: 'host failure', desktop: true, connected: true, fails: true, sent: true, pending: ['s1'] },
  ]
  it.each(removals)('uninstall: $name', async ({ desktop, connected, fails, sent, pending }) => {
    const bridge = new ScriptedBridge()
    bridge.connected = connected
    if (fails) {
      bridge.answer('skill_remove', () => {
        throw new Error('技能编号无效')
      })
    }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const { env, storage } = environment({ bridge, desktop })
    env.store.list.push({ ...skill }, { id: 's2', zip_fid: 'f2' })
    env.store.instructions.f1 = 'text'
    await uninstallSkill({ skill }, env)
    warn.mockRestore()
    expect(bridge.calls.length > 0).toBe(sent)
    if (sent) expect(bridge.calls[0]).toEqual({ method: 'skill_remove', params: { skill_id: 's1' }, timeoutMs: 120_000 })
    expect(env.store.list.map((s) => s.id)).toEqual(['s2'])
    expect(env.store.pendingRemovals).toEqual(pending)
    expect(storage.getItem('app_skill_instructions')).toBeNull()
  })
})


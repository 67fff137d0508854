// Downloading packages, preparing skills on the host, and skills in chat requests.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { downloadSkillArchive } from '../../src/extensions/skills/download'
import { cloudSkillRequest, localSkillCatalogue, skillCatalogueMessage, withSelectedSkill } from '../../src/extensions/skills/request'
import {
  abortSkillTransfers,
  flushSkillRemovals,
  prepareSkill,
  runningSkillTransfers,
  skillProgress,
  skillProgressText,
} from '../../src/extensions/skills/transfers'
import { uninstallSkill } from '../../src/extensions/skills/install'
import { environment, kBaseUrl, ScriptedBridge, servingFetch, skillZip } from './skillFixtures'

const kUrl = 'http://service.test/files/f1/skill.zip'

function body(size: number): Uint8Array {
  const bytes = new Uint8Array(size)
  for (let i = 0; i < size; i++) bytes[i] = i % 251
  return bytes
}

afterEach(() => {
  vi.useRealTimers()
})

describe('downloadSkillArchive', () => {
  it('hands over blocks of 524,288 bytes in order, each awaited, with the announced total', async () => {
    const data = body(1_300_000)
    const seen: Array<[number, number]> = []
    let busy = false
    await downloadSkillArchive('/files/f1/skill.zip', undefined, async (block, total) => {
      expect(busy).toBe(false)
      busy = true
      await new Promise((resolve) => setTimeout(resolve, 1))
      seen.push([block.length, total])
      busy = false
    }, { fetch: servingFetch(new Map([[kUrl, data]]), [], 300_001), baseUrl: kBaseUrl })
    expect(seen).toEqual([[524_288, 1_300_000], [524_288, 1_300_000], [251_424, 1_300_000]])
  })

  const failures: Array<{ name: string; fetch: typeof fetch; url?: string; error: string }> = [
    { name: 'a failed status', fetch: servingFetch(new Map()), error: 'HTTP 404' },
    { name: 'an address that cannot be resolved', fetch: servingFetch(new Map()), url: 'http://[bad', error: '技能压缩包下载失败' },
    {
      name: 'an announced length over 64 MiB',
      fetch: (async () => new Response('x', { headers: { 'content-length': String(67_108_865) } })) as typeof fetch,
      error: '技能压缩包不得超过 64MB',
    },
    {
      name: 'a body that grows over 64 MiB without a length',
      fetch: (async () => {
        let sent = 0
        return new Response(new ReadableStream<Uint8Array>({
          pull(controller) {
            sent += 8_388_608
            controller.enqueue(new Uint8Array(8_388_608))
            if (sent > 67_108_864) controller.close()
          },
        }))
      }) as typeof fetch,
      error: '技能压缩包不得超过 64MB',
    },
  ]
  it.each(failures)('fails on $name', async ({ fetch, url, error }) => {
    await expect(downloadSkillArchive(url ?? '/files/f1/skill.zip', undefined, () => undefined, { fetch, baseUrl: kBaseUrl })).rejects.toThrow(error)
  })

  it('fails after one limit of 60 s over the whole download, however the time is spent', async () => {
    vi.useFakeTimers()
    const stalled = (async (_: unknown, init?: RequestInit) => new Response(new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new Uint8Array(10))
        init?.signal?.addEventListener('abort', () => controller.error(init.signal!.reason))
      },
    }))) as typeof fetch
    const blocks: number[] = []
    const download = downloadSkillArchive('/x.zip', undefined, (block) => void blocks.push(block.length), { fetch: stalled, baseUrl: kBaseUrl })
    const outcome = download.then(() => 'done', (error: Error) => error.message)
    await vi.advanceTimersByTimeAsync(59_999)
    expect(await Promise.race([outcome, Promise.resolve('running')])).toBe('running')
    await vi.advanceTimersByTimeAsync(1)
    expect(await outcome).toBe('技能压缩包下载超时')
    expect(blocks).toEqual([])
  })

  it('passes the abort reason of the caller', async () => {
    const controller = new AbortController()
    const reason = new Error('stop')
    const download = downloadSkillArchive('/files/f1/skill.zip', controller.signal, () => controller.abort(reason), {
      fetch: servingFetch(new Map([[kUrl, body(600_000)]])),
      baseUrl: kBaseUrl,
    })
    await expect(download).rejects.toBe(reason)
  })
})

const skill = { id: 's1', title: 'Writer', zip_fid: 'f1', zip_furl: '/files/f1/skill.zip' }
const kReady = { ready: true, entry: '/cache/skills/Writer/SKILL.md', directory: '/cache/skills/Writer' }

describe('prepareSkill', () => {
  it('sends a 1,300,000-byte package in three chunks, then the final empty one', async () => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => ({ ready: false })).answer('skill_prepare:chunk', (p) => (p.final ? kReady : { received: true }))
    const progress: unknown[] = []
    bridge.answer('skill_prepare:chunk', (p) => {
      progress.push(skillProgress.get('chat-1'))
      return p.final ? kReady : {}
    })
    const data = body(1_300_000)
    const { env } = environment({ bridge, fetch: servingFetch(new Map([[kUrl, data]])) })
    env.store.list.push(skill)
    expect(await prepareSkill(skill, 'Writer', 'chat-1', undefined, true, env)).toEqual(kReady)
    const chunks = bridge.calls.filter((c) => c.params.action === 'chunk')
    expect(chunks.map((c) => [c.params.offset, c.params.final, c.timeoutMs])).toEqual([
      [0, false, 30_000],
      [524_288, false, 30_000],
      [1_048_576, false, 30_000],
      [1_300_000, true, 120_000],
    ])
    const sent = chunks.map((c) => Buffer.from(c.params.data as string, 'base64'))
    expect(Buffer.concat(sent).equals(Buffer.from(data))).toBe(true)
    expect(sent[3]!.length).toBe(0)
    const probe = bridge.calls[0]!
    expect(probe).toMatchObject({ method: 'skill_prepare', timeoutMs: 30_000, params: { action: 'probe', instructions: true, zip_fid: 'f1', skill_id: 's1', directory_name: 'Writer' } })
    const transfers = new Set(bridge.calls.map((c) => c.params.transfer))
    expect(transfers.size).toBe(1)
    expect(String([...transfers][0])).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4/)
    expect(progress).toEqual([
      expect.objectContaining({ stage: 'downloading', loaded: 0, total: 0 }),
      expect.objectContaining({ stage: 'downloading', loaded: 524_288, total: 1_300_000 }),
      expect.objectContaining({ stage: 'downloading', loaded: 1_048_576, total: 1_300_000 }),
      expect.objectContaining({ stage: 'extracting', name: 'Writer' }),
    ])
    expect(skillProgress.has('chat-1')).toBe(false)
    expect(runningSkillTransfers()).toEqual([])
  })

  it('downloads nothing and sends no chunk after a ready probe', async () => {
    const requests: string[] = []
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => ({ ...kReady, instructions: 'x' }))
    const { env } = environment({ bridge, fetch: servingFetch(new Map([[kUrl, body(10)]]), requests) })
    env.store.list.push(skill)
    expect(await prepareSkill(skill, 'Writer', 'c', undefined, false, env)).toEqual({ ...kReady, instructions: 'x' })
    expect(bridge.actions()).toEqual(['skill_prepare:probe'])
    expect(requests).toEqual([])
  })

  it('removes a pending removal on the host before the probe', async () => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => kReady)
    const { env, storage } = environment({ bridge })
    env.store.list.push(skill)
    env.store.pendingRemovals.push('gone', 's1', 'gone2')
    await prepareSkill(skill, 'Writer', 'c', undefined, false, env)
    expect(bridge.calls.slice(0, 2).map((c) => [c.method, c.params, c.timeoutMs])).toEqual([
      ['skill_remove', { skill_id: 'gone' }, 120_000],
      ['skill_remove', { skill_id: 'gone2' }, 120_000],
    ])
    expect(bridge.actions()[2]).toBe('skill_prepare:probe')
    // "s1" is listed again: it is not removed on the host, and the save forgets it.
    expect(env.store.pendingRemovals).toEqual([])
    expect(storage.getItem('app_skill_pending_removals')).toBeNull()
  })

  it('a browser uninstall without the bridge is flushed at the next preparation with the bridge', async () => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => kReady)
    bridge.connected = false
    const { env } = environment({ bridge })
    const other = { id: 's2', title: 'Other', zip_fid: 'f2', zip_furl: '/f2.zip' }
    env.store.list.push(skill, other)
    await uninstallSkill({ skill }, env)
    expect(bridge.calls).toEqual([])
    expect(env.store.pendingRemovals).toEqual(['s1'])
    bridge.connected = true
    await prepareSkill(other, 'Other', 'c', undefined, false, env)
    expect(bridge.actions()).toEqual(['skill_remove', 'skill_prepare:probe'])
    expect(env.store.pendingRemovals).toEqual([])
  })

  it('runs one flush at a time; a second caller joins it', async () => {
    const bridge = new ScriptedBridge()
    let release!: () => void
    bridge.answer('skill_remove', () => new Promise<void>((resolve) => (release = resolve)))
    const { env } = environment({ bridge })
    env.store.pendingRemovals.push('a')
    const first = flushSkillRemovals(env)
    const second = flushSkillRemovals(env)
    expect(second).toBe(first)
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    release()
    await Promise.all([first, second])
    expect(bridge.actions()).toEqual(['skill_remove'])
  })

  const failures: Array<{ name: string; prepare: (bridge: ScriptedBridge) => void; skill?: object; error: string }> = [
    { name: 'a host failure on a chunk', prepare: (b) => b.answer('skill_prepare:chunk', () => { throw new Error('技能传输偏移不匹配') }), error: '技能传输偏移不匹配' },
    { name: 'a download failure', prepare: () => undefined, skill: { zip_furl: '/missing.zip' }, error: 'HTTP 404' },
    { name: 'no download address', prepare: () => undefined, skill: { zip_furl: undefined }, error: '技能缺少压缩包编号或下载地址' },
  ]
  it.each(failures)('cancels the transfer on $name', async ({ prepare, skill: changes, error }) => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => ({ ready: false }))
    prepare(bridge)
    const { env } = environment({ bridge, fetch: servingFetch(new Map([[kUrl, body(1000)]])) })
    const record = { ...skill, ...changes }
    env.store.list.push(record)
    await expect(prepareSkill(record, 'Writer', 'c', undefined, false, env)).rejects.toThrow(error)
    await vi.waitFor(() => expect(bridge.actions().at(-1)).toBe('skill_prepare:cancel'))
    const cancel = bridge.calls.at(-1)!
    expect(cancel.params).toEqual({ zip_fid: 'f1', skill_id: 's1', directory_name: 'Writer', transfer: bridge.calls[0]!.params.transfer, action: 'cancel' })
    expect(cancel.timeoutMs).toBeUndefined()
    expect(skillProgress.has('c')).toBe(false)
  })

  it('an uninstall during the upload aborts it with "技能已移除"', async () => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => ({ ready: false }))
    const { env } = environment({ bridge, fetch: servingFetch(new Map([[kUrl, body(1_100_000)]])) })
    env.store.list.push(skill)
    bridge.answer('skill_prepare:chunk', () => {
      abortSkillTransfers('s1')
      return {}
    })
    await expect(prepareSkill(skill, 'Writer', 'c', undefined, false, env)).rejects.toThrow('技能已移除')
    await vi.waitFor(() => expect(bridge.actions()).toEqual(['skill_prepare:probe', 'skill_prepare:chunk', 'skill_prepare:cancel']))
  })

  it('a download limit reached during a chunk leaves no progress behind and cancels', async () => {
    vi.useFakeTimers()
    let release!: () => void
    const bridge = new ScriptedBridge()
      .answer('skill_prepare:probe', () => ({ ready: false }))
      .answer('skill_prepare:chunk', () => new Promise<object>((resolve) => (release = () => resolve({}))))
    const { env } = environment({ bridge, fetch: servingFetch(new Map([[kUrl, body(1_100_000)]])) })
    env.store.list.push(skill)
    const outcome = prepareSkill(skill, 'Writer', 'late', undefined, false, env).then(() => 'done', (error: Error) => error.message)
    await vi.waitFor(() => expect(bridge.actions()).toContain('skill_prepare:chunk'))
    await vi.advanceTimersByTimeAsync(60_000)
    expect(await outcome).toBe('技能压缩包下载超时')
    release()
    await vi.advanceTimersByTimeAsync(10)
    expect(skillProgress.has('late')).toBe(false)
    expect(bridge.actions().filter((action) => action === 'skill_prepare:chunk')).toHaveLength(1)
    expect(bridge.actions().at(-1)).toBe('skill_prepare:cancel')
  })

  it('a skill removed before the probe is not prepared', async () => {
    const bridge = new ScriptedBridge()
    const { env } = environment({ bridge })
    env.store.list.push({ ...skill, zip_fid: 'newer' })
    await expect(prepareSkill(skill, 'Writer', 'c', undefined, false, env)).rejects.toThrow('技能已移除')
    expect(bridge.actions()).toEqual(['skill_prepare:cancel'])
  })
})

describe('progress texts', () => {
  const cases = [
    { progress: { stage: 'downloading', loaded: 524_288, total: 1_300_000 }, zh: '正在下载技能：W 40%', en: 'Downloading skill: W 40%' },
    { progress: { stage: 'downloading', loaded: 2_000_000, total: 1_000 }, zh: '正在下载技能：W 100%', en: 'Downloading skill: W 100%' },
    { progress: { stage: 'downloading', loaded: 1_572_864, total: 0 }, zh: '正在下载技能：W 1.5 MB', en: 'Downloading skill: W 1.5 MB' },
    { progress: { stage: 'extracting', loaded: 0, total: 0 }, zh: '正在解压技能：W', en: 'Extracting skill: W' },
  ] as const
  it.each(cases)('$zh', ({ progress, zh, en }) => {
    const full = { id: 't', name: 'W', ...progress }
    expect(skillProgressText(full, 'zh-CN')).toBe(zh)
    expect(skillProgressText(full, 'en-US')).toBe(en)
  })
})

describe('skills in requests', () => {
  const second = { id: 's2', title: 'Other', desc: 'From the list', zip_fid: 'f2', zip_furl: 'https://cdn.test/f2.zip' }

  it('cloud: one mount per skill, earlier skill mounts replaced, and the catalogue', async () => {
    const bodies = new Map([
      [kUrl, skillZip('---\nname: Writer skill\ndescription: Writes\nassign_when: asked\n---\nBody', 'pkg/')],
      ['https://cdn.test/f2.zip', skillZip('No header')],
    ])
    const { env } = environment({ fetch: servingFetch(bodies) })
    env.store.list.push(skill, second)
    const files = [{ url: 'u', name: 'old', mount: '{SKILLWORKDIR}/Old' }, { url: 'keep', name: 'doc.txt' }]
    const request = await cloudSkillRequest(files, second, undefined, env)
    expect(request.files).toEqual([
      { url: 'keep', name: 'doc.txt' },
      { url: '/files/f1/skill.zip', name: 'Writer skill', mount: '{SKILLWORKDIR}/Writer' },
      { url: 'https://cdn.test/f2.zip', name: 'Other', mount: '{SKILLWORKDIR}/Other' },
    ])
    const catalogue = [
      { name: 'Writer skill', description: 'Writes', assign_when: 'asked', file: '{SKILLWORKDIR}/Writer/pkg/SKILL.md', directory: '{SKILLWORKDIR}/Writer/pkg', selected: false },
      { name: 'Other', description: 'From the list', file: '{SKILLWORKDIR}/Other/SKILL.md', directory: '{SKILLWORKDIR}/Other', selected: true },
    ]
    expect(request.message).toBe(skillCatalogueMessage('cloud', catalogue))
    expect(request.message!.split('\n')[0]).toBe('<skills_instructions>')
    expect(request.message).toContain(`\n${JSON.stringify(catalogue, null, 4)}\n</skills_instructions>`)
    expect(env.store.entries).toEqual({ f1: 'pkg/SKILL.md', f2: 'SKILL.md' })
  })

  it('cloud: more than 20 mounts fail', async () => {
    const { env } = environment()
    for (let i = 0; i < 21; i++) env.store.list.push({ id: `s${i}`, zip_fid: `f${i}`, zip_furl: `/f${i}` })
    await expect(cloudSkillRequest([], undefined, undefined, env)).rejects.toThrow('每次最多挂载 20 个技能压缩包')
  })

  it('local: prepares each skill and lists the host paths; answers replace stored texts', async () => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', (p) =>
      p.skill_id === 's1'
        ? { ...kReady, instructions: '---\nname: Fresh\n---\nx', archive_entry: 'SKILL.md' }
        : { ready: true, entry: '/c/Other/SKILL.md', directory: '/c/Other' },
    )
    const { env } = environment({ bridge })
    env.store.list.push(skill, second)
    env.store.instructions.f2 = 'Plain'
    const message = await localSkillCatalogue('chat', skill, undefined, env)
    expect(bridge.calls.map((c) => [c.params.skill_id, c.params.instructions, c.params.directory_name])).toEqual([
      ['s1', true, 'Writer'],
      ['s2', false, 'Other'],
    ])
    expect(env.store.instructions.f1).toBe('---\nname: Fresh\n---\nx')
    expect(message).toBe(
      skillCatalogueMessage('local', [
        { name: 'Fresh', file: kReady.entry, directory: kReady.directory, selected: true },
        { name: 'Other', description: 'From the list', file: '/c/Other/SKILL.md', directory: '/c/Other', selected: false },
      ]),
    )
    expect(message).toContain('Skill resources are stored outside cwd in the application execution cache.')
  })

  const incomplete = [
    { name: 'no entry', answer: { ready: true, directory: '/d' }, error: 'Skill resources are not ready' },
    { name: 'not ready after the final chunk', answer: { ready: false }, error: 'Skill resources are not ready' },
    { name: 'no instructions anywhere', answer: kReady, error: '技能指令读取失败' },
  ]
  it.each(incomplete)('local: fails before sending on $name', async ({ answer, error }) => {
    const bridge = new ScriptedBridge().answer('skill_prepare:probe', () => answer).answer('skill_prepare:chunk', () => answer)
    const { env } = environment({ bridge, fetch: servingFetch(new Map([[kUrl, body(10)]])) })
    env.store.list.push(skill)
    await expect(localSkillCatalogue('chat', undefined, undefined, env)).rejects.toThrow(error)
  })

  it('local: no skills, no message', async () => {
    const { env } = environment()
    env.store.list.push({ id: 'x' })
    expect(await localSkillCatalogue('chat', undefined, undefined, env)).toBeUndefined()
  })

  it('outside agent mode: the selected skill\'s instructions, once', async () => {
    const { env } = environment({ fetch: servingFetch(new Map([[kUrl, skillZip('Use me')]])) })
    env.store.list.push(skill)
    const messages = await withSelectedSkill(['system'], skill, undefined, env)
    expect(messages).toEqual(['system', 'Use me'])
    expect(await withSelectedSkill(messages, skill, undefined, env)).toEqual(['system', 'Use me'])
    expect(await withSelectedSkill(['system'], { id: 'n' }, undefined, env)).toEqual(['system'])
  })
})

// The skill link page's steps.
import { describe, expect, it } from 'vitest'
import type { ChatSessionRecord } from '../../src/chat/records'
import { openSkillLink, type SkillLinkBorders, type SkillLinkStep } from '../../src/extensions/skills/link'
import type { SkillRecord } from '../../src/extensions/skills/store'
import { environment } from './skillFixtures'

const kSkill = { id: 'sk1', title: 'Writer', zip_fid: 'f', zip_furl: '/f.zip' }

function borders(options: { listed?: boolean; found?: SkillRecord | null | Error; install?: boolean | Error }) {
  const { env } = environment()
  if (options.listed) env.store.list.push(kSkill)
  const fetched: string[] = []
  const sessions: ChatSessionRecord[] = []
  const value: SkillLinkBorders = {
    fetchSkill: async (id) => {
      fetched.push(id)
      if (options.found instanceof Error) throw options.found
      return options.found === undefined ? kSkill : options.found
    },
    install: async (skill) => {
      if (options.install instanceof Error) throw options.install
      if (options.install === false) return false
      env.store.list.unshift(skill)
      return true
    },
    createSession: async (session) => void sessions.push(session),
    environment: () => env,
  }
  return { value, fetched, sessions }
}

describe('openSkillLink', () => {
  const cases: Array<{ name: string; id: unknown; options: Parameters<typeof borders>[0]; texts: string[]; last: Partial<SkillLinkStep>; fetched: string[] }> = [
    { name: 'no id', id: undefined, options: {}, texts: ['无效的技能分享链接'], last: { state: 'failed' }, fetched: [] },
    { name: 'a blank id', id: '  ', options: {}, texts: ['无效的技能分享链接'], last: { state: 'failed' }, fetched: [] },
    { name: 'an installed skill', id: 'sk1', options: { listed: true }, texts: ['正在检查技能…', '正在打开对话…'], last: { state: 'done', skillTitle: 'Writer' } as Partial<SkillLinkStep>, fetched: [] },
    { name: 'a missing skill', id: 'sk1', options: {}, texts: ['正在检查技能…', '正在安装技能…', '正在打开对话…'], last: { state: 'done', skillTitle: 'Writer' } as Partial<SkillLinkStep>, fetched: ['sk1'] },
    { name: 'a skill that no longer exists', id: 'sk1', options: { found: null }, texts: ['正在检查技能…', '该技能已不存在，请返回列表。'], last: { state: 'failed' }, fetched: ['sk1'] },
    { name: 'a failed request', id: 'sk1', options: { found: new Error('请先登录') }, texts: ['正在检查技能…', '无法获取技能详情'], last: { state: 'failed', detail: '请先登录' } as Partial<SkillLinkStep>, fetched: ['sk1'] },
    { name: 'a cancelled configuration', id: 'sk1', options: { install: false }, texts: ['正在检查技能…', '正在安装技能…', '用户取消'], last: { state: 'failed' }, fetched: ['sk1'] },
    { name: 'a failed install', id: 'sk1', options: { install: new Error('请填写指令') }, texts: ['正在检查技能…', '正在安装技能…', '安装失败'], last: { state: 'failed', detail: '请填写指令' } as Partial<SkillLinkStep>, fetched: ['sk1'] },
  ]
  it.each(cases)('$name', async ({ id, options, texts, last, fetched }) => {
    const steps: SkillLinkStep[] = []
    const run = borders(options)
    const outcome = await openSkillLink(id, (step) => steps.push(step), run.value)
    expect(steps.filter((step) => 'text' in step).map((step) => (step as { text: string }).text)).toEqual(texts)
    expect(outcome).toMatchObject(last)
    expect(run.fetched).toEqual(fetched)
    if (outcome.state === 'done') {
      expect(run.sessions).toHaveLength(1)
      expect(run.sessions[0]).toMatchObject({ id: outcome.sessionId, title: 'Writer', skill: { id: 'sk1', zip_fid: 'f' } })
    } else {
      expect(run.sessions).toEqual([])
    }
  })
})

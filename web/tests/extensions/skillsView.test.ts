// @vitest-environment jsdom
// The skills screen over a store of its own and a scripted bridge.
import { describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { toasts, dismissAllToasts } from '../../src/components/toast'
import SkillsView from '../../src/extensions/skills/SkillsView.vue'
import { skillLinkId } from '../../src/extensions/skills/link'
import type { SkillRecord } from '../../src/extensions/skills/store'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'
import { environment, ScriptedBridge } from './skillFixtures'

useMountedApp(() => dismissAllToasts())

const kReport: SkillRecord = { id: 's1', title: 'Report', desc: 'Writes reports', zip_fid: 'f1', zip_furl: '/f1.zip' }
const kPlanner: SkillRecord = { id: 's2', zip_fid: 'f2', zip_furl: '/f2.zip' }
const kPlannerText = '---\nname: Planner\ndescription: >\n  Plans the work\n  step by step\n---\nDo it.'

async function mount(list: SkillRecord[], bridge = new ScriptedBridge()) {
  const { env, storage } = environment({ bridge })
  env.store.list.push(...list)
  env.store.instructions.f1 = '---\nname: ignored\ndescription: ignored\n---\nWrite.'
  env.store.instructions.f2 = kPlannerText
  env.store.save()
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/skills', name: 'skills', component: SkillsView, props: { environment: env } },
      { path: '/skills/link', name: 'skill-link', component: { render: () => null } },
    ],
  })
  await router.push('/skills')
  const root = mountApp({ template: '<RouterView />' }, null, (app) => app.use(router))
  await router.isReady()
  await flush(2)
  const rows = () =>
    [...root.querySelectorAll('[data-testid="skills-list"] li')].map((row) => [
      row.getAttribute('data-id'),
      row.querySelector('[data-part="title"]')?.textContent,
      row.querySelector('[data-part="description"]')?.textContent ?? null,
    ])
  const click = async (selector: string, scope: ParentNode = document) => {
    ;(scope.querySelector(selector) as HTMLButtonElement).click()
    await flush(3)
  }
  return { root, env, bridge, storage, router, rows, click }
}

describe('the skills screen', () => {
  it('lists the skills in list order with their own description or their SKILL.md header', async () => {
    const { rows } = await mount([kReport, kPlanner])
    expect(rows()).toEqual([
      ['s1', 'Report', 'Writes reports'],
      ['s2', 'Planner', 'Plans the work step by step'],
    ])
  })

  it('uninstalls after the confirmation: the host removes its copy and the skill leaves the list and storage', async () => {
    const bridge = new ScriptedBridge().answer('skill_remove', () => ({ ok: true }))
    const { root, env, storage, rows, click } = await mount([kReport, kPlanner], bridge)
    await click('[data-id="s1"] [data-action="uninstall"]', root)
    expect(document.querySelector('[role="dialog"]')?.textContent).toContain('确定卸载技能「Report」吗？')
    expect(bridge.calls).toEqual([])

    await click('[data-action="confirm-uninstall"]')
    expect(bridge.calls).toEqual([{ method: 'skill_remove', params: { skill_id: 's1' }, timeoutMs: 120_000 }])
    expect(rows()).toEqual([['s2', 'Planner', 'Plans the work step by step']])
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(env.store.pendingRemovals).toEqual([])
    expect(JSON.parse(storage.getItem('app_skills')!).list.map((skill: SkillRecord) => skill.id)).toEqual(['s2'])
    expect(toasts.map((toast) => [toast.kind, toast.text])).toEqual([['success', '技能已卸载']])
  })

  it('keeps the skill when the confirmation is cancelled, by the button or by Escape', async () => {
    const { root, bridge, rows, click } = await mount([kReport, kPlanner])
    await click('[data-id="s2"] [data-action="uninstall"]', root)
    await click('[data-action="cancel-uninstall"]')
    expect(document.querySelector('[role="dialog"]')).toBeNull()

    await click('[data-id="s2"] [data-action="uninstall"]', root)
    document.querySelector('[role="dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flush(2)
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(bridge.calls).toEqual([])
    expect(rows().map((row) => row[0])).toEqual(['s1', 's2'])
  })

  it('shows a failing uninstall as an error toast', async () => {
    const { root, env, click } = await mount([kReport])
    env.store.save = () => {
      throw new Error('存储已满')
    }
    await click('[data-action="uninstall"]', root)
    await click('[data-action="confirm-uninstall"]')
    expect(toasts.map((toast) => [toast.kind, toast.text])).toEqual([['error', '存储已满']])
    expect(document.querySelector('[role="dialog"]')).toBeNull()
  })

  it('shows the empty state without skills', async () => {
    const { root } = await mount([])
    expect(root.querySelector('[data-testid="skills-list"]')).toBeNull()
    expect(root.querySelector('[data-testid="skills-empty"]')?.textContent).toBe('还没有安装技能')
  })

  it('opens a pasted share link on the link page', async () => {
    const { root, router } = await mount([kReport])
    const input = root.querySelector<HTMLInputElement>('[data-field="skill-link"]')!
    const button = root.querySelector<HTMLButtonElement>('[data-action="open-skill-link"]')!
    expect(button.disabled).toBe(true)
    input.value = ' https://ai.example/#/skills/link?id=sk%2042&from=share '
    input.dispatchEvent(new Event('input'))
    await flush(1)
    expect(button.disabled).toBe(false)
    root.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await flush(3)
    expect(router.currentRoute.value.name).toBe('skill-link')
    expect(router.currentRoute.value.query).toEqual({ id: 'sk 42' })
    expect(input.value).toBe('')
  })
})

describe('skillLinkId', () => {
  const cases: Array<[string, string]> = [
    ['abc-123', 'abc-123'],
    ['  abc  ', 'abc'],
    ['https://ai.example/#/skills/link?id=42', '42'],
    ['https://ai.example/share?from=x&id=a%2Fb#top', 'a/b'],
    ['#/skills/link?id=', ''],
    ['https://ai.example/#/skills/link', ''],
    ['two words', ''],
    ['?id=%E0%A4%A', ''],
    ['', ''],
  ]
  it.each(cases)('%j gives %j', (pasted, id) => {
    expect(skillLinkId(pasted)).toBe(id)
  })
})

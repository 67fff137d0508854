// @vitest-environment jsdom
// The preparation progress in a conversation.
import { describe, expect, it } from 'vitest'
import SkillPreparationProgress from '../../src/extensions/skills/SkillPreparationProgress.vue'
import { endSkillProgress, showSkillProgress } from '../../src/extensions/skills/transfers'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

describe('SkillPreparationProgress', () => {
  useMountedApp(() => {
    endSkillProgress('chat-1')
    endSkillProgress('chat-2')
  })

  const cases = [
    { name: 'a known total', progress: { stage: 'downloading', loaded: 786_432, total: 1_048_576 }, text: '正在下载技能：Writer 75%', bar: '75' },
    { name: 'no total', progress: { stage: 'downloading', loaded: 3_250_586, total: 0 }, text: '正在下载技能：Writer 3.1 MB', bar: null },
    { name: 'extracting', progress: { stage: 'extracting', loaded: 10, total: 10 }, text: '正在解压技能：Writer', bar: null },
  ] as const
  it.each(cases)('$name', async ({ progress, text, bar }) => {
    showSkillProgress('chat-1', { id: 't', name: 'Writer', ...progress })
    const root = mountApp(SkillPreparationProgress, { session: 'chat-1' })
    await flush(1)
    expect(root.querySelector('.qvx-skill-progress-text')?.textContent).toBe(text)
    const element = root.querySelector('progress')
    expect(element?.getAttribute('value') ?? null).toBe(bar)
    if (element) expect(element.getAttribute('aria-label')).toBe('技能下载进度')
  })

  it('shows nothing for another session, and goes when the entry does', async () => {
    showSkillProgress('chat-1', { id: 't', name: 'Writer', stage: 'extracting', loaded: 0, total: 0 })
    const other = mountApp(SkillPreparationProgress, { session: 'chat-2' })
    await flush(1)
    expect(other.textContent).toBe('')
    showSkillProgress('chat-2', { id: 'u', name: 'Other', stage: 'extracting', loaded: 0, total: 0 })
    await flush(1)
    expect(other.textContent).toBe('正在解压技能：Other')
    endSkillProgress('chat-2')
    await flush(1)
    expect(other.querySelector('[data-testid="skill-progress"]')).toBeNull()
  })
})

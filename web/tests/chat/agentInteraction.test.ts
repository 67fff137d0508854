// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest'
import AgentInteraction from '../../src/chat/screen/AgentInteraction.vue'
import { approvalRequests, askApproval, resolveApproval, setPermissionStore } from '../../src/runtime/approvals'
import { askQuestions, questionRequests } from '../../src/runtime/questions'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

const records = new Map<string, Record<string, unknown>>([
  ['s1', { id: 's1', title: '  Build the site ' }],
  ['s2', { id: 's2', title: 'New Chat' }],
])
setPermissionStore({
  get: async (id) => records.get(id),
  save: async (record) => void records.set(String(record.id), record),
})

useMountedApp(() => {
  vi.useRealTimers()
  for (const request of [...approvalRequests]) resolveApproval(request.id, 'deny')
})

const titles = { s1: '  Build the site ', s2: 'New Chat' }
let next = 0
function approval(fields: Record<string, unknown> = {}) {
  next += 1
  return {
    id: `call-${next}`,
    sessionId: 's1',
    name: 'bash_exec',
    scope: '["builtin-local-agent","bash_exec"]',
    label: '本地工作区',
    args: { code: ['ls -la'] },
    workspace: '/home/user/work',
    ...fields,
  }
}

function text(root: HTMLElement, selector: string): string | undefined {
  return root.querySelector(selector)?.textContent?.trim()
}

function buttons(root: HTMLElement): string[] {
  return [...root.querySelectorAll('[data-decision]')].map((button) => `${button.getAttribute('data-decision')}:${button.textContent!.trim()}`)
}

describe('AgentInteraction', () => {
  it('shows the first approval with its source chat, the count of others, the display name and the arguments', async () => {
    const first = askApproval(approval())
    void askApproval(approval({ name: 'write_file', sessionId: 's2' }))
    const root = mountApp(AgentInteraction, { sessionId: 's1', titles })
    await flush(3)
    expect(root.querySelector('[data-testid="agent-interaction"]')!.getAttribute('aria-label')).toBe('本地工具授权')
    expect(text(root, '[data-testid="interaction-source"]')).toBe('来自会话：Build the site')
    expect(text(root, '[data-testid="interaction-more"]')).toBe('另有 1 条待处理')
    expect(text(root, '[data-testid="tool-name"]')).toBe('Bash')
    expect(text(root, '.qvx-permission-question')).toBe('允许此工具在本地执行吗？')
    expect(text(root, '[data-testid="workspace"]')).toBe('/home/user/work')
    expect(text(root, '[data-testid="arguments"]')).toBe(JSON.stringify({ code: ['ls -la'] }, null, 2))
    expect(buttons(root)).toEqual(['deny:拒绝', 'once:允许这次', 'session:当前会话允许此功能'])
    ;(root.querySelector('[data-decision="once"]') as HTMLButtonElement).click()
    expect(await first).toBe(true)
    await flush(2)
    expect(text(root, '[data-testid="tool-name"]')).toBe('Create File')
    expect(text(root, '[data-testid="interaction-source"]')).toBe('来自会话：新聊天')
    expect(buttons(root)).toContain('session:在来源会话中允许此功能')
    expect(root.querySelector('[data-testid="interaction-more"]')).toBeNull()
  })

  it('an external target: the question, the target line, no "session" button', async () => {
    void askApproval(approval({ name: 'write_file', externalPath: '/etc/hosts' }))
    const root = mountApp(AgentInteraction, { sessionId: 's1', titles })
    await flush(3)
    expect(text(root, '.qvx-permission-question')).toBe('允许这次修改项目目录外的文件吗？')
    expect(text(root, '[data-testid="target"]')).toBe('目标文件：/etc/hosts')
    expect(buttons(root)).toEqual(['deny:拒绝', 'once:允许这次'])
    expect(root.querySelector('[data-decision="once"]')!.classList.contains('qvx-btn-primary')).toBe(true)
  })

  it('the countdown is refreshed every 250 ms', async () => {
    vi.useFakeTimers()
    void askApproval(approval())
    await vi.advanceTimersByTimeAsync(0)
    const root = mountApp(AgentInteraction, { sessionId: 's1', titles })
    await vi.advanceTimersByTimeAsync(0)
    expect(text(root, '[data-testid="countdown"]')).toBe('60 秒后自动拒绝')
    await vi.advanceTimersByTimeAsync(1_250)
    expect(text(root, '[data-testid="countdown"]')).toBe('59 秒后自动拒绝')
    await vi.advanceTimersByTimeAsync(57_750)
    expect(text(root, '[data-testid="countdown"]')).toBe('1 秒后自动拒绝')
  })

  it('a question: free text and options share the answer; submit only when every answer is filled; skip', async () => {
    const answer = askQuestions('s1', [
      { id: 'lang', question: 'Which language?', options: [{ label: 'Go', description: 'fast' }, { label: 'Rust' }] },
      { id: 'name', question: 'Project name?' },
    ])
    const root = mountApp(AgentInteraction, { sessionId: 's1', titles })
    await flush(2)
    expect(root.querySelector('[data-testid="agent-interaction"]')!.getAttribute('aria-label')).toBe('需要你的回答')
    const submit = root.querySelector('[data-action="submit-answers"]') as HTMLButtonElement
    expect(submit.disabled).toBe(true)
    ;(root.querySelector('input[type="radio"][value="Rust"]') as HTMLInputElement).click()
    const fields = root.querySelectorAll<HTMLInputElement>('.qvx-user-input-text')
    await flush(1)
    expect(fields[0]!.value).toBe('Rust')
    fields[1]!.value = '  '
    fields[1]!.dispatchEvent(new Event('input'))
    await flush(1)
    expect(submit.disabled).toBe(true)
    fields[1]!.value = 'site'
    fields[1]!.dispatchEvent(new Event('input'))
    await flush(1)
    submit.click()
    expect(await answer).toEqual({ cancelled: false, answers: { lang: 'Rust', name: 'site' } })

    const skipped = askQuestions('s1', [{ id: 'q', question: 'Why?' }])
    await flush(2)
    ;(root.querySelector('[data-action="skip-questions"]') as HTMLButtonElement).click()
    expect(await skipped).toEqual({ cancelled: true, answers: {} })
    await flush(1)
    expect(questionRequests).toHaveLength(0)
    expect(root.querySelector('[data-testid="agent-interaction"]')).toBeNull()
  })
})

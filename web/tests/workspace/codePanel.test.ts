import { describe, expect, it } from 'vitest'
import { isFileLinkTarget, renderMarkdown } from '../../src/chat/markdown'
import {
  closeCodePanel, codePanel, fileLinkDecision, followConversation, linkNotice, openChatFileLink, openCodePanel, setCodePanelFullscreen, setPanelConversation,
} from '../../src/workspace/artifacts/codePanel'

describe('file links in chats', () => {
  const agent = { mobile: false, agentSession: 's1', agentMode: 'local' as const, directory: '/home/u/proj' }

  it.each([
    ['a /workspace link at a line, relative to the working directory', 'file:///workspace/src/a.ts#L12', agent,
      { kind: 'open', request: { pname: 'agent:s1', title: 'proj', agentSession: 's1', file: '/src/a.ts', line: 12 } }],
    ['the absolute path inside the working directory opens the same relative path', 'file:///home/u/proj/src/a.ts#L12', agent,
      { kind: 'open', request: { pname: 'agent:s1', title: 'proj', agentSession: 's1', file: '/src/a.ts', line: 12 } }],
    ['a path outside the directory stays as it is', '/etc/hosts', agent,
      { kind: 'open', request: { pname: 'agent:s1', title: 'proj', agentSession: 's1', file: '/etc/hosts' } }],
    ['no directory yet: choose one first', 'src/a.ts#L3', { ...agent, directory: undefined },
      { kind: 'choose-directory', file: '/src/a.ts', line: 3 }],
    ['cloud mode does nothing', 'src/a.ts', { ...agent, agentMode: 'cloud' as const }, { kind: 'ignore' }],
    ['a phone does nothing', 'src/a.ts', { ...agent, mobile: true }, { kind: 'ignore' }],
    ['another chat opens its project', 'file:///workspace/index.html#L2', { mobile: false, project: 'p1_todo' },
      { kind: 'open', request: { pname: 'p1_todo', title: 'p1_todo', file: '/index.html', line: 2 } }],
    ['another chat without a project does nothing', 'index.html', { mobile: false }, { kind: 'ignore' }],
    ['an unreadable link says so', '%E4%B8', { mobile: false, project: 'p' }, { kind: 'unreadable' }],
  ])('%s', (_name, href, context, expected) => {
    expect(fileLinkDecision(href, context)).toEqual(expected)
  })

  it.each([
    ['file:///workspace/a.ts#L2', true],
    ['src/a.ts', true],
    ['/workspace/a', true],
    ['C:\\x\\a.ts', true],
    ['https://example.com', false],
    ['mailto:a@b', false],
    ['javascript:alert(1)', false],
    ['data:text/html,x', false],
    ['//evil.example/x', false],
    ['#top', false],
    ['', false],
  ])('%j names a file: %s', (href, expected) => {
    expect(isFileLinkTarget(href)).toBe(expected)
  })

  it('renders file links as links and script links as text', () => {
    const html = renderMarkdown('[a](file:///workspace/a.ts#L2) [b](src/b.ts) [c](javascript:alert(1))')
    expect([...html.matchAll(/href="([^"]*)"/g)].map((m) => m[1])).toEqual(['file:///workspace/a.ts#L2', 'src/b.ts'])
  })
})

describe('openChatFileLink', () => {
  it('waits for the working directory of an agent chat, then opens the file relative to it', async () => {
    const asked: string[] = []
    closeCodePanel()
    await openChatFileLink('file:///home/u/proj/a.ts#L4', { mobile: false, agentSession: 's1', agentMode: 'local' }, async () => {
      asked.push('directory')
      return '/home/u/proj'
    })
    expect(asked).toEqual(['directory'])
    expect(codePanel).toEqual({ visible: true, fullscreen: false, request: { pname: 'agent:s1', title: 'proj', agentSession: 's1', file: '/a.ts', line: 4 } })
  })

  it('opens nothing when no directory was chosen, and shows the notice for an unreadable link', async () => {
    closeCodePanel()
    await openChatFileLink('a.ts', { mobile: false, agentSession: 's1', agentMode: 'local' }, async () => '')
    expect(codePanel.visible).toBe(false)
    await openChatFileLink('%E4', { mobile: false, agentSession: 's1', agentMode: 'local' }, async () => '/x')
    expect([codePanel.visible, linkNotice.visible]).toEqual([false, true])
  })
})

describe('the side panel follows the conversation', () => {
  it.each([
    ['the same conversation keeps it', 's1', ['s1'], true],
    ['another conversation closes it', 's1', ['s2'], false],
    ['a new chat without a record closes it', 's1', [undefined], false],
    ['opened before the chat had a record: the record takes it', undefined, ['s3', 's3'], true],
    ['opened before the chat had a record, then another conversation', undefined, ['s3', 's4'], false],
  ] as const)('%s', (_name, openedBeside, shown, visible) => {
    openCodePanel({ pname: 'agent:x', title: 'x' })
    setPanelConversation(openedBeside)
    for (const id of shown) followConversation(id)
    expect(codePanel.visible).toBe(visible)
    closeCodePanel()
  })
})

describe('the side panel full screen', () => {
  it('holds while the panel shows one project; closing it or another project ends it', () => {
    closeCodePanel()
    setCodePanelFullscreen(true)
    expect(codePanel.fullscreen).toBe(false)
    openCodePanel({ pname: 'p1', title: 'p1' })
    setCodePanelFullscreen(true)
    expect(codePanel.fullscreen).toBe(true)
    openCodePanel({ pname: 'p1', title: 'p1', file: '/a.ts' })
    expect(codePanel.fullscreen).toBe(true)
    openCodePanel({ pname: 'p2', title: 'p2' })
    expect(codePanel.fullscreen).toBe(false)
    setCodePanelFullscreen(true)
    closeCodePanel()
    expect(codePanel.fullscreen).toBe(false)
    openCodePanel({ pname: 'p2', title: 'p2' })
    expect(codePanel.fullscreen).toBe(false)
  })
})

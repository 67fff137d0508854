import { describe, expect, it } from 'vitest'
import { fileLinkDecision, isWebLink } from '../../src/workspace/artifacts/codePanel'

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
    ['https://example.com', true],
    ['HTTP://x', true],
    ['mailto:a@b', true],
    ['#top', true],
    ['file:///a', false],
    ['src/a.ts', false],
    ['/workspace/a', false],
  ])('%s is a web link: %s', (href, expected) => {
    expect(isWebLink(href)).toBe(expected)
  })
})

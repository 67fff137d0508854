import { describe, expect, it } from 'vitest'
import { agentFilePath, directoryTitle, parseFileLink } from '../../src/workspace/artifacts/fileLinks'

describe('parseFileLink', () => {
  it.each([
    ['file:///workspace/src/app.ts#L12', { path: '/src/app.ts', line: 12 }],
    ['file:///home/u/p/a.ts', { path: '/home/u/p/a.ts' }],
    ['file://localhost/home/u/a.ts#L3', { path: '/home/u/a.ts', line: 3 }],
    ['file://server/share/a.txt', { path: '/server/share/a.txt' }],
    ['file://c/Users/a.txt#L7', { path: 'c:/Users/a.txt', line: 7 }],
    ['file:///C:/Users/a%20b.txt', { path: 'C:/Users/a b.txt' }],
    ['/C:/Users/x.ts#L2', { path: 'C:/Users/x.ts', line: 2 }],
    ['/workspace/README.md', { path: '/README.md' }],
    ['/workspace', { path: '/workspace' }],
    ['src/%E4%B8%AD.ts#L0', { path: '/src/中.ts' }],
    ['src/a.ts#L5-L9', { path: '/src/a.ts', line: 5 }],
    ['src/a.ts#section', { path: '/src/a.ts' }],
    ['file:///etc/hosts?x=1#L4', { path: '/etc/hosts', line: 4 }],
  ])('%s', (href, expected) => {
    expect(parseFileLink(href)).toEqual(expected)
  })

  it.each([['%E4%B8'], ['#L4'], [''], ['file://'], ['a%00b']])('cannot read %j', (href) => {
    expect(parseFileLink(href)).toBeUndefined()
  })
})

describe('agentFilePath', () => {
  it.each([
    ['/home/u/proj/src/a.ts', '/home/u/proj', '/src/a.ts'],
    ['/home/u/proj/src/a.ts', '/home/u/proj/', '/src/a.ts'],
    ['/home/u/project2/a.ts', '/home/u/proj', '/home/u/project2/a.ts'],
    ['/home/u/proj', '/home/u/proj', '/home/u/proj'],
    ['/Home/u/proj/a.ts', '/home/u/proj', '/Home/u/proj/a.ts'],
    ['c:/Work/App/a.ts', 'C:\\work\\app', '/a.ts'],
    ['/src/a.ts', '/home/u/proj', '/src/a.ts'],
  ])('%s in %s', (path, directory, expected) => {
    expect(agentFilePath(path, directory)).toBe(expected)
  })

  it.each([
    ['/home/u/proj', 'proj'],
    ['/home/u/proj/', 'proj'],
    ['C:\\', 'C:\\'],
    ['/', '/'],
  ])('title of %s', (directory, title) => {
    expect(directoryTitle(directory)).toBe(title)
  })
})

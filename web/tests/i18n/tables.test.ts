import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import '../../src/english'
import { englishOf, registerEnglish, registeredEnglish, translate } from '../../src/i18n'

describe('English tables', () => {
  it('give every Chinese text its entry in one table only', () => {
    const shared = [...registeredEnglish()].filter(([, entry]) => entry.owners.length > 1)
    expect(shared.map(([text, entry]) => `${text}: ${entry.owners.join(', ')}`)).toEqual([])
  })

  it.each([
    ['打开客户端', 'Open desktop client'],
    ['本地服务响应超时，请检查客户端', 'Local service timed out. Please check the desktop client.'],
    ['文件名不能包含 / 或 \\ 字符', 'The name cannot contain / or \\'],
    ['当前环境不支持桌面接口', 'Desktop functions are not available here'],
    ['聊天数据库备份完成', 'Chat database backup complete'],
  ])('%s reads "%s" in English', (text, shown) => {
    expect(englishOf(text)).toBe(shown)
    expect(translate(text, undefined, 'en-US')).toBe(shown)
  })

  it.each([
    ['{count} 个工具', 0, 'en-US', '0 tools'],
    ['{count} 个工具', 1, 'en-US', '1 tool'],
    ['{count} 个工具', 2, 'en-US', '2 tools'],
    ['{count} 个工具', 1, 'zh-CN', '1 个工具'],
    ['有 {count} 个未同步的修改暂时无法写入项目目录，已保留在本地缓存中', 1, 'en-US', '1 unsynced edit could not be written to the project folder yet; it is kept in the local cache'],
    ['有 {count} 个未同步的修改暂时无法写入项目目录，已保留在本地缓存中', 3, 'en-US', '3 unsynced edits could not be written to the project folder yet; they are kept in the local cache'],
  ] as const)('%s with a count of %d reads in %s "%s"', (text, count, language, shown) => {
    expect(translate(text, { count }, language)).toBe(shown)
  })
})

// The argument texts of every t( or translate( call in `text` (up to the matching parenthesis).
function callArguments(text: string): string[] {
  return [...text.matchAll(/\b(?:t|translate)\(/g)].map((match) => {
    const start = (match.index ?? 0) + match[0].length
    let depth = 1
    let quote = ''
    let at = start
    for (; at < text.length && depth > 0; at += 1) {
      const c = text[at]
      if (quote !== '') {
        if (c === '\\') at += 1
        else if (c === quote) quote = ''
      } else if (c === "'" || c === '"' || c === '`') quote = c
      else if (c === '(') depth += 1
      else if (c === ')') depth -= 1
    }
    return text.slice(start, at - 1)
  })
}

// Every page source file under `folder`.
function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    if (entry.isDirectory()) return sources(path)
    return /\.(ts|vue)$/.test(entry.name) ? [path] : []
  })
}

describe('The page in English', () => {
  it('has an English entry for every Chinese text it passes to t() or translate(), written in the call or as a named text', () => {
    const root = join(__dirname, '../../src')
    const files = sources(root).map((file) => ({ name: file.slice(root.length + 1), text: readFileSync(file, 'utf8') }))
    const named = new Map<string, string>()
    for (const { text } of files) {
      for (const [, name, value] of text.matchAll(/export const (k\w+) = '([^'\\]*[\u4e00-\u9fff][^'\\]*)'/g)) {
        named.set(name ?? '', value ?? '')
      }
    }
    const missing = files.flatMap(({ name, text }) => {
      // Written out anywhere in the argument: `t(done ? '甲' : '乙')` shows either.
      const written = callArguments(text).flatMap((argument) =>
        [...argument.matchAll(/'([^'\\]*[\u4e00-\u9fff][^'\\]*)'/g)].map((match) => match[1] ?? ''),
      )
      const byName = [...text.matchAll(/\b(?:t|translate)\((?:\w+\.)?(k\w+)\b/g)].flatMap((match) => {
        const value = named.get(match[1] ?? '')
        return value === undefined ? [] : [value]
      })
      return [...written, ...byName].filter((chinese) => englishOf(chinese) === undefined).map((chinese) => `${name}: ${chinese}`)
    })
    expect([...new Set(missing)]).toEqual([])
  })
})

describe('Registering a table', () => {
  it.each([
    // [first table, second table, throws]
    [{ '测试文本甲': 'Text A' }, { '测试文本甲': 'Text A' }, false],
    [{ '测试文本乙': 'Text B' }, { '测试文本乙': 'Another B' }, true],
    [{ 'testing-only 丙': 'C' }, { 'testing-only 丁': 'D' }, false],
  ])('%o then %o (throws: %s)', (first, second, throws) => {
    registerEnglish('first', first)
    const again = () => registerEnglish('second', second)
    if (throws) expect(again).toThrow(/registered twice with different values: by first and by second/)
    else expect(again).not.toThrow()
    for (const text of Object.keys(first)) expect(englishOf(text)).toBe(first[text as keyof typeof first])
  })

  it('registers nothing of a table that holds a conflicting text', () => {
    registerEnglish('first', { '测试文本戊': 'Text E' })
    expect(() => registerEnglish('second', { '测试文本己': 'Text F', '测试文本戊': 'Other E' })).toThrow()
    expect(englishOf('测试文本己')).toBeUndefined()
    expect(translate('测试文本戊', undefined, 'en-US')).toBe('Text E')
  })

  it('fails at start when two features give one text two English entries', () => {
    // The page's own tables are registered by then; a feature loaded later with another English
    // entry for one of their texts throws where it registers.
    expect(() => registerEnglish('later feature', { 打开客户端: 'Launch the client' })).toThrow(/by bridge and by later feature/)
    expect(englishOf('打开客户端')).toBe('Open desktop client')
  })
})

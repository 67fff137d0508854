import { describe, expect, it } from 'vitest'
import { english, englishTables } from '../../src/i18n/en'
import { translate } from '../../src/i18n'

describe('English tables', () => {
  it('give every Chinese text its entry in one table only', () => {
    const seen = new Map<string, number>()
    for (const table of englishTables) for (const key of Object.keys(table)) seen.set(key, (seen.get(key) ?? 0) + 1)
    expect([...seen].filter(([, count]) => count > 1).map(([key]) => key)).toEqual([])
  })

  it.each([
    ['打开客户端', 'Open desktop client'],
    ['本地服务响应超时，请检查客户端', 'Local service timed out. Please check the desktop client.'],
    ['文件名不能包含 / 或 \\ 字符', 'The name cannot contain / or \\'],
  ])('%s reads "%s" in English', (text, shown) => {
    expect(english[text]).toBe(shown)
    expect(translate(text, undefined, 'en-US')).toBe(shown)
  })
})

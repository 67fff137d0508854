// @vitest-environment jsdom
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { documentLanguage, followDocumentLanguage } from '../../src/i18n'
import { setLanguage } from '../../src/shared/appSetting'

afterAll(() => setLanguage('system'))

describe('The document language', () => {
  it.each([
    ['zh-CN', 'zh-cmn-Hans'],
    ['en-US', 'en'],
  ] as const)('of the interface language %s is "%s"', (language, tag) => {
    expect(documentLanguage(language)).toBe(tag)
  })

  it('follows the interface language at once and whenever the user switches', async () => {
    const root = document.createElement('html')
    root.lang = 'zh-cmn-Hans'
    setLanguage('en-US')
    const stop = followDocumentLanguage(root)
    expect(root.lang).toBe('en')
    setLanguage('zh-CN')
    await nextTick()
    expect(root.lang).toBe('zh-cmn-Hans')
    setLanguage('en-US')
    await nextTick()
    expect(root.lang).toBe('en')
    stop()
    setLanguage('zh-CN')
    await nextTick()
    expect(root.lang).toBe('en')
  })

  it('is followed by the page from its start', () => {
    const main = readFileSync(join(__dirname, '../../src/main.ts'), 'utf8')
    expect(main).toMatch(/followDocumentLanguage\(document\.documentElement\)/)
  })
})

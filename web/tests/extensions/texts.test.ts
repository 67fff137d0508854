import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import '../../src/english'
import { englishOf } from '../../src/i18n'

const folder = join(__dirname, '../../src/extensions')
const kChinese = /[\u4e00-\u9fff]/

// Quoted texts of the MCP and browser-control screens; comments are skipped.
function quotedTexts(source: string): string[] {
  const withoutComments = source.replace(/^\s*\/\/.*$/gm, '').replace(/\/\*[\s\S]*?\*\//g, '')
  return [...withoutComments.matchAll(/'((?:[^'\\\n]|\\.)*)'/g)].map((match) => match[1]!.replace(/\\'/g, "'")).filter((text) => kChinese.test(text))
}

describe('English texts of the MCP screens', () => {
  const files = readdirSync(folder).filter((name) => /\.(ts|vue)$/.test(name) && name !== 'texts.ts')
  it.each(files)('%s', (name) => {
    const missing = quotedTexts(readFileSync(join(folder, name), 'utf8')).filter((text) => englishOf(text) === undefined)
    expect(missing).toEqual([])
  })
})

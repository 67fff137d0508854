// @vitest-environment jsdom
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import QvxIcon from '../../src/components/QvxIcon.vue'
import { kIconNames } from '../../src/components/icons'
import { mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()

// Every file of the page's sources and its document.
function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    if (entry.isDirectory()) return sources(path)
    return /\.(ts|vue|css|html)$/.test(entry.name) ? [path] : []
  })
}

describe('Icons', () => {
  it('are never an emoji: no pictographic character (or emoji presentation) in the page sources', () => {
    const root = join(__dirname, '../..')
    const found: string[] = []
    for (const file of [...sources(join(root, 'src')), join(root, 'index.html')]) {
      readFileSync(file, 'utf8')
        .split('\n')
        .forEach((line, index) => {
          for (const c of line.match(/[\p{Extended_Pictographic}\uFE0F]/gu) ?? []) {
            found.push(`${file.slice(root.length + 1)}:${index + 1}: U+${c.codePointAt(0)!.toString(16).toUpperCase()}`)
          }
        })
    }
    expect(found).toEqual([])
  })

  it.each(kIconNames)('"%s" is drawn as lines of its own', (name) => {
    const root = mountApp(QvxIcon, { name, size: 14 })
    const svg = root.querySelector('svg')!
    expect(svg.getAttribute('data-icon')).toBe(name)
    expect(svg.getAttribute('width')).toBe('14')
    expect(svg.querySelectorAll('path, rect').length).toBeGreaterThan(0)
    expect(svg.getAttribute('aria-hidden')).toBe('true')
  })
})

import { execFileSync } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'

// Every style and script of the page's sources and its document.
function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    if (entry.isDirectory()) return sources(path)
    return /\.(ts|vue|css|html)$/.test(entry.name) ? [path] : []
  })
}

const root = join(__dirname, '../..')
const kList = 'components/code.css'

describe('The font of code', () => {
  it('is one list, in components/code.css: no other source names a monospaced family or the generic', () => {
    const found: string[] = []
    for (const file of [...sources(join(root, 'src')), join(root, 'index.html')]) {
      if (file === join(root, 'src', kList)) continue
      readFileSync(file, 'utf8')
        .split('\n')
        .forEach((line, index) => {
          if (/monospace|\bmono\b|menlo|consolas|courier/i.test(line)) found.push(`${file.slice(root.length + 1)}:${index + 1}: ${line.trim()}`)
        })
    }
    expect(found).toEqual([])
  })

  it("names families this machine's fonts have (fc-list), then the generic", () => {
    const css = readFileSync(join(root, 'src', kList), 'utf8')
    const families = (/--qvx-font-code:\s*([^;]+);/.exec(css)?.[1] ?? '').split(',').map((family) => family.trim().replace(/^'|'$/g, ''))
    expect(families.at(-1)).toBe('monospace')
    const installed = new Set(execFileSync('fc-list', [':', 'family'], { encoding: 'utf8' }).split('\n').flatMap((line) => line.split(',')))
    expect(families.slice(0, -1).filter((family) => !installed.has(family))).toEqual([])
    expect(families.length).toBeGreaterThan(1)
  })
})

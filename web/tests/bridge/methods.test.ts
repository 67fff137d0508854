import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'
import { Method } from '../../src/bridge/methods'

const kRoot = join(__dirname, '../../..')
const kPage = join(kRoot, 'web/src')

/** The names of the host's method table: the rows of kMethods in src/bridge/methods.cpp, in order. */
function hostTableNames(): string[] {
  const source = readFileSync(join(kRoot, 'src/bridge/methods.cpp'), 'utf8')
  const start = source.search(/\bkMethods\s*\{/)
  expect(start).toBeGreaterThanOrEqual(0)
  // The rows run to the first line that starts with the table's closing brace.
  const table = source.slice(start, source.indexOf('\n}', start))
  return [...table.matchAll(/^\s*\w*\{\s*"([a-z0-9_]+)"\s*,/gm)].map((match) => match[1]!)
}

/** Every .ts and .vue file of the page, relative to web/src. */
function pageFiles(folder = kPage): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name)
    if (statSync(path).isDirectory()) return pageFiles(path)
    return /\.(ts|vue)$/.test(name) ? [relative(kPage, path)] : []
  })
}

/** The places in `text` where a call names one of `names` by a string literal. */
function literalCalls(text: string, names: Set<string>): string[] {
  const found: string[] = []
  for (const match of text.matchAll(/\.call\s*(?:<[^>()]*>)?\s*\(\s*(['"`])([a-z0-9_]+)\1/g)) {
    if (names.has(match[2]!)) found.push(match[2]!)
  }
  return found
}

describe('the page method table', () => {
  it('names exactly the methods of the host table, in its order', () => {
    const names = hostTableNames()
    expect(names.length).toBeGreaterThan(0)
    expect(Object.values(Method)).toEqual(names)
  })

  it('is the only place that names a method: no call passes a method name as a string', () => {
    const names = new Set<string>(Object.values(Method))
    const offenders = pageFiles()
      .filter((file) => file !== join('bridge', 'methods.ts'))
      .flatMap((file) => literalCalls(readFileSync(join(kPage, file), 'utf8'), names).map((name) => `${file}: '${name}'`))
    expect(offenders).toEqual([])
  })

  // The check above must see the forms calls take in this tree.
  it.each([
    ["bridge.call('skill_remove', { skill_id: id })", ['skill_remove']],
    ["await bridge().call<{ directory: string }>(\n  'agent_workspace_create',\n  {}", ['agent_workspace_create']],
    ['this.bridgeOf().call<unknown>("browser", {})', ['browser']],
    ["this.call('read', { path })", []],
    ['bridge.call(Method.skillRemove, { skill_id: id })', []],
    ["handler.call(this, 'ping')", []],
  ] as const)('finds the literal names in %j', (text, expected) => {
    expect(literalCalls(text, new Set<string>(Object.values(Method)))).toEqual(expected)
  })
})

// The host's own tables, read from its sources. hostTableNames: the names of one of the host's
// command tables (common::commands::Table): the `Entry{"name", …}` rows of the constant `table`
// in the C++ file `file` (relative to the project root), in order.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

const kRoot = join(__dirname, '../../..')

export function hostTableNames(file: string, table: string): string[] {
  return hostTableRows(file, table).map((row) => row.name)
}

/**
 * The rows of one of the host's command tables, as hostTableNames() finds them: each row's name
 * and the text of its line after the name (what the row says of the command).
 */
export function hostTableRows(file: string, table: string): { name: string; rest: string }[] {
  const source = readFileSync(join(kRoot, file), 'utf8')
  const start = source.search(new RegExp(`\\b${table}\\s*\\{`))
  if (start < 0) throw new Error(`${file} holds no table ${table}`)
  // The rows run to the line that closes the table's array: "}, <unknown handler>};".
  const end = source.indexOf('\n}', start)
  const rows = source.slice(start, end < 0 ? undefined : end)
  return [...rows.matchAll(/^\s*Entry\{\s*"([^"]+)"\s*,(.*)$/gm)].map((match) => ({ name: match[1]!, rest: match[2]! }))
}

function hostSource(file: string): string {
  return readFileSync(join(kRoot, file), 'utf8')
}

/**
 * The host's Python package catalogue: the rows `{"label", {"name", …}},` of
 * src/local_environment/catalogue.cpp (one group per row), in order.
 */
export function hostPackageGroups(): { label: string; packages: string[] }[] {
  const source = hostSource('src/local_environment/catalogue.cpp')
  const rows = source.matchAll(/^\s*\{\s*"([^"]+)"\s*,\s*\{([^{}]*)\}\s*\},?\s*$/gm)
  return [...rows].map((row) => ({
    label: row[1]!,
    packages: [...row[2]!.matchAll(/"([^"]*)"/g)].map((name) => name[1]!),
  }))
}

/**
 * One of the host's download source sets: the `.member = "address"` designators of the function
 * `name` ("official_sources" or "mirror_sources") in src/local_environment/settings.cpp.
 */
export function hostSourceSet(name: string): Record<string, string> {
  const source = hostSource('src/local_environment/settings.cpp')
  const start = source.search(new RegExp(`\\bDownloadSources\\s+${name}\\(\\)\\s*\\{`))
  if (start < 0) throw new Error(`settings.cpp defines no ${name}()`)
  const body = source.slice(start, source.indexOf('\n}', start))
  return Object.fromEntries([...body.matchAll(/\.(\w+)\s*=\s*"([^"]*)"/g)].map((m) => [m[1]!, m[2]!]))
}

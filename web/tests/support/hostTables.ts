// The names of one of the host's command tables (common::commands::Table): the `Entry{"name", …}`
// rows of the constant `table` in the C++ file `file` (relative to the project root), in order.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

const kRoot = join(__dirname, '../../..')

export function hostTableNames(file: string, table: string): string[] {
  const source = readFileSync(join(kRoot, file), 'utf8')
  const start = source.search(new RegExp(`\\b${table}\\s*\\{`))
  if (start < 0) throw new Error(`${file} holds no table ${table}`)
  // The rows run to the line that closes the table's array: "}, <unknown handler>};".
  const end = source.indexOf('\n}', start)
  const rows = source.slice(start, end < 0 ? undefined : end)
  return [...rows.matchAll(/^\s*Entry\{\s*"([^"]+)"\s*,/gm)].map((match) => match[1]!)
}

// Search over a project's cached files: by name and by content.

import type { CachePath, ProjectFileCache } from './fileCache'
import { classifyContent } from './classify'

export const kSearchLimit = 100
export const kSearchDelayMs = 300
export const kNameExcludes: readonly string[] = ['**/node_modules', '**/.git', '**/dist', '**/build']
export const kContentExcludes: readonly string[] = [...kNameExcludes, '**/.next']

/** One listing of the cache shared by the searches of one query: give each of them the same object. */
export interface SearchListing {
  taken?: { cache: ProjectFileCache; root: string; paths: Promise<CachePath[]> }
}

export interface FileSearchOptions {
  exclude?: readonly string[]
  resultLimit?: number
  listing?: SearchListing
}

export interface TextSearchOptions extends FileSearchOptions {
  isRegex?: boolean
  matchCase?: boolean
  wholeWord?: boolean
}

export interface MatchRange {
  startLineNumber: number
  startColumn: number
  endLineNumber: number
  endColumn: number
}

export interface MatchingLine {
  ranges: MatchRange[]
  preview: { text: string; matches: MatchRange[] }
}

export interface TextSearchMatch {
  path: string
  lines: MatchingLine[]
}

/** "**" stands for any characters, "*" for any characters but "/"; the whole path must match. */
export function globToRegExp(glob: string): RegExp {
  let source = ''
  for (let i = 0; i < glob.length; i++) {
    const char = glob[i]!
    if (char === '*' && glob[i + 1] === '*') {
      source += '.*'
      i++
      if (glob[i + 1] === '/') {
        source += '/?'
        i++
      }
    } else if (char === '*') {
      source += '[^/]*'
    } else {
      source += char.replace(/[.+?^${}()|[\]\\]/g, '\\$&')
    }
  }
  return new RegExp(`^${source}$`)
}

function excludedBy(patterns: RegExp[], path: string): boolean {
  return patterns.some((pattern) => pattern.test(path))
}

/** The search expression, or null when the query is not a valid one. */
export function searchExpression(query: string, options: TextSearchOptions): RegExp | null {
  let source = options.isRegex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  if (!options.isRegex && options.wholeWord) source = `\\b${source}\\b`
  try {
    return new RegExp(source, options.matchCase ? 'g' : 'gi')
  } catch {
    return null
  }
}

interface Walked {
  path: string
  type: 'file' | 'dir'
}

/**
 * The texts of contents already decoded (null for a file that is not text). A cache that keeps a
 * copy of a folder hands out the same arrays until the folder changes, so a file is decoded once
 * for all the searches over that copy.
 */
const decoded = new WeakMap<Uint8Array, string | null>()

function textOf(bytes: Uint8Array): string | null {
  let text = decoded.get(bytes)
  if (text === undefined) decoded.set(bytes, (text = classifyContent(bytes)))
  return text
}

/** The project's entries that the excludes leave, sorted by path; only paths are listed, no content is read. */
async function walkProject(cache: ProjectFileCache, root: string, excludes: readonly string[], listing?: SearchListing): Promise<Walked[]> {
  const patterns = excludes.map(globToRegExp)
  let taken = listing?.taken
  if (!taken || taken.cache !== cache || taken.root !== root) {
    taken = { cache, root, paths: cache.listing(root) }
    if (listing) listing.taken = taken
  }
  const entries = (await taken.paths)
    .map((entry) => ({ path: entry.path.slice(root.length), type: entry.type }))
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
  const skipped: string[] = []
  return entries.filter((entry) => {
    if (skipped.some((folder) => entry.path.startsWith(`${folder}/`))) return false
    if (excludedBy(patterns, entry.path)) {
      if (entry.type === 'dir') skipped.push(entry.path)
      return false
    }
    return true
  })
}

/** Relative paths of the files and folders whose name contains `query`, case-insensitively. */
export async function searchFiles(cache: ProjectFileCache, root: string, query: string, options: FileSearchOptions = {}): Promise<string[]> {
  const needle = query.toLowerCase()
  if (!needle) return []
  const limit = options.resultLimit ?? kSearchLimit
  const found: string[] = []
  for (const entry of await walkProject(cache, root, options.exclude ?? [], options.listing)) {
    if (found.length >= limit) break
    const name = entry.path.slice(entry.path.lastIndexOf('/') + 1)
    if (name.toLowerCase().includes(needle)) found.push(entry.path)
  }
  return found
}

/** The matches of `query` in every text file, at most `resultLimit` in all. */
export async function searchText(
  cache: ProjectFileCache,
  root: string,
  query: string,
  options: TextSearchOptions = {},
  onProgress?: (result: TextSearchMatch) => void,
): Promise<TextSearchMatch[]> {
  const expression = query ? searchExpression(query, options) : null
  if (!expression) return []
  const limit = options.resultLimit ?? kSearchLimit
  // A query taken literally matches within a line exactly where it matches in the whole text, so
  // a file whose text holds no match is passed over without splitting it into lines.
  const literal = options.isRegex ? null : new RegExp(expression.source, expression.flags.replace('g', ''))
  let count = 0
  const results: TextSearchMatch[] = []
  const files = (await walkProject(cache, root, options.exclude ?? [], options.listing)).filter((entry) => entry.type === 'file')
  // Files are read in path order, a run at a time, until the limit is reached.
  await cache.readInOrder(
    root,
    files.map((entry) => root + entry.path),
    (from, contents) => {
      for (let i = 0; i < contents.length && count < limit; i++) {
        const bytes = contents[i]
        // A file that cannot be read counts as empty: it holds no match.
        const content = bytes ? textOf(bytes) : null
        if (content === null || (literal && !literal.test(content))) continue
        const lines: MatchingLine[] = []
        content.split(/\r?\n/).forEach((text, lineNumber) => {
          if (count >= limit) return
          const ranges: MatchRange[] = []
          expression.lastIndex = 0
          for (let match = expression.exec(text); match && count < limit; match = expression.exec(text)) {
            if (match[0].length === 0) {
              expression.lastIndex++
              continue
            }
            ranges.push({ startLineNumber: lineNumber, startColumn: match.index, endLineNumber: lineNumber, endColumn: match.index + match[0].length })
            count++
          }
          if (ranges.length > 0) lines.push({ ranges, preview: { text, matches: ranges } })
        })
        if (lines.length > 0) {
          const result = { path: files[from + i]!.path, lines }
          results.push(result)
          onProgress?.(result)
        }
      }
      return count < limit
    },
  )
  return results
}

// Path rules of the project workspace: cache paths, project-relative paths and host paths.

import { kWorkdir } from '../runtime/projectRuntime'
export { kWorkdir }

/** Folders and files the workspace neither copies nor watches nor lists. */
export const kExcludes: readonly string[] = [
  'node_modules', 'venv', 'target', 'dist', 'build', '.cache', '.next', 'coverage',
  '.git', '.svn', '.hg', '.idea', '.vscode', '.vs', '.DS_Store',
]

/** Collapses repeated "/", adds a leading "/" and drops a trailing one (the root stays "/"). */
export function normalizePath(path: string): string {
  const collapsed = `/${path}`.replace(/\/+/g, '/')
  return collapsed.length > 1 ? collapsed.replace(/\/$/, '') : collapsed
}

/** The project-relative path of a tree, runtime ("/workspace/...") or relative path. */
export function relativePath(path: string): string {
  const normal = normalizePath(path.replace(/\\/g, '/'))
  if (normal === kWorkdir) return '/'
  if (normal.startsWith(`${kWorkdir}/`)) return normal.slice(kWorkdir.length)
  return normal
}

export function runtimePath(relative: string): string {
  const rel = relativePath(relative)
  return rel === '/' ? kWorkdir : `${kWorkdir}${rel}`
}

export function cachePath(project: string, relative: string): string {
  const rel = relativePath(relative)
  return normalizePath(rel === '/' ? `/${project}` : `/${project}${rel}`)
}

export function isExcluded(relative: string, excludes: readonly string[] = kExcludes): boolean {
  const lower = relative.toLowerCase()
  return excludes.some((name) => {
    const part = `/${name.toLowerCase()}`
    return lower === part || lower.includes(`${part}/`) || lower.endsWith(part)
  })
}

/**
 * The names of `excludes` in lower case, when each is a single non-empty name: a path is then
 * excluded exactly when one of its components, in lower case, is among them, so a walk down a
 * tree can decide each node from its parent and its own name. Null when some name holds a "/"
 * (or is empty), and `isExcluded` must look at the whole path.
 */
export function excludedNames(excludes: readonly string[] = kExcludes): Set<string> | null {
  const names = new Set<string>()
  for (const name of excludes) {
    if (name === '' || name.includes('/')) return null
    names.add(name.toLowerCase())
  }
  return names
}

const kHostPrefixes = ['/Users/', '/Volumes/', '/private/', '/tmp/', '/home/', '/opt/', '/var/', '/etc/', '/Applications/']

/** True for a path of the host's own file system rather than of the project. */
export function isAbsoluteHostPath(path: string): boolean {
  if (/^[A-Za-z]:[\\/]/.test(path)) return true
  return kHostPrefixes.some((prefix) => path.startsWith(prefix))
}

export function parentPath(path: string): string {
  const normal = normalizePath(path)
  const cut = normal.lastIndexOf('/')
  return cut <= 0 ? '/' : normal.slice(0, cut)
}

export function baseName(path: string): string {
  const normal = normalizePath(path)
  return normal.slice(normal.lastIndexOf('/') + 1)
}

export function joinPath(folder: string, name: string): string {
  return normalizePath(`${folder}/${name}`)
}

const collator = new Intl.Collator(undefined, { numeric: false, sensitivity: 'variant' })

/** Folders first, then by name in locale order. */
export function compareEntries(a: { name: string; type: string }, b: { name: string; type: string }): number {
  const aFolder = a.type !== 'file'
  const bFolder = b.type !== 'file'
  if (aFolder !== bFolder) return aFolder ? -1 : 1
  return collator.compare(a.name, b.name)
}

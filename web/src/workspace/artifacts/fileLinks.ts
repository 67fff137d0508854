// File links in chat messages: what file and line a link names, and which path the workspace
// panel of an agent chat opens for it.

export interface FileLink {
  /** An absolute path ("/src/a.ts", "/home/u/x") or a drive path ("C:/x"). */
  path: string
  line?: number
}

export const kCannotOpenLink = '无法打开文件链接'

const kFileUrl = /^file:(?:\/\/([^/?#]*))?([^?#]*)(?:\?[^#]*)?(?:#(.*))?$/i
const kDrive = /^[A-Za-z]:/

function lineOf(fragment: string | undefined): number | undefined {
  const match = /^L(\d+)/.exec(fragment ?? '')
  if (!match) return undefined
  const line = Number(match[1])
  return Number.isSafeInteger(line) && line > 0 ? line : undefined
}

/** True for "C:/…", "C:\…" and "C:". */
export function isDrivePath(path: string): boolean {
  return kDrive.test(path)
}

/** The file and line a link names, or undefined when it names none. */
export function parseFileLink(href: string): FileLink | undefined {
  let raw: string
  let host = ''
  let fragment: string | undefined
  const url = kFileUrl.exec(href.trim())
  if (url) {
    host = url[1] ?? ''
    raw = url[2] ?? ''
    fragment = url[3]
  } else {
    const hash = href.indexOf('#')
    raw = hash < 0 ? href : href.slice(0, hash)
    fragment = hash < 0 ? undefined : href.slice(hash + 1)
  }
  let path: string
  try {
    path = decodeURIComponent(raw)
    host = decodeURIComponent(host)
  } catch {
    return undefined
  }
  if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1)
  if (path.startsWith('/workspace/')) path = path.slice('/workspace'.length)
  if (host && host.toLowerCase() !== 'localhost') {
    if (/^[A-Za-z]:?$/.test(host)) path = `${host[0]}:${path}`
    else path = `/${host}${path.startsWith('/') ? '' : '/'}${path}`
  }
  if (path.includes('\0')) return undefined
  if (!path.startsWith('/') && !isDrivePath(path)) path = `/${path}`
  if (path === '/') return undefined
  const line = lineOf(fragment)
  return line === undefined ? { path } : { path, line }
}

function normalise(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '')
}

/**
 * The path the panel of an agent chat opens: relative to the working directory when the file
 * lies inside it (drive paths compared without regard to case), else the path as it is.
 */
export function agentFilePath(path: string, directory: string): string {
  const file = normalise(path)
  const root = normalise(directory)
  if (!root) return path
  const drive = isDrivePath(file) || isDrivePath(root)
  const same = (a: string, b: string) => (drive ? a.toLowerCase() === b.toLowerCase() : a === b)
  if (file.length > root.length && same(file.slice(0, root.length), root) && file[root.length] === '/') {
    return file.slice(root.length)
  }
  return path
}

/** The title of an agent directory's panel: its last component, the whole directory when it has none. */
export function directoryTitle(directory: string): string {
  const parts = normalise(directory).split('/').filter(Boolean)
  const last = parts[parts.length - 1]
  return last && !/^[A-Za-z]:$/.test(last) ? last : directory
}

// How a file is shown: as text in the editor, or by the file viewer.

export type PreviewFormat = 'image' | 'pdf' | 'docx' | 'pptx' | 'xlsx' | 'binary'

export interface FilePreview {
  bytes: Uint8Array
  format: PreviewFormat
  imageMimeType?: string
}

export type Classified = { kind: 'text'; text: string } | { kind: 'preview'; preview: FilePreview }

const kImageTypes: Record<string, string> = {
  avif: 'image/avif', bmp: 'image/bmp', gif: 'image/gif', ico: 'image/x-icon', jpeg: 'image/jpeg', jpg: 'image/jpeg',
  png: 'image/png', svg: 'image/svg+xml', webp: 'image/webp',
}
const kDocuments = new Set(['pdf', 'docx', 'pptx', 'xlsx'])
const kBinary = new Set([
  'doc', 'ppt', 'xls', 'xlsx', 'zip', 'gz', '7z', 'rar', 'exe', 'dll', 'woff', 'woff2', 'ttf', 'otf', 'mp3', 'mp4', 'mov', 'wav',
  'wasm', 'bin', 'webm', 'heic', 'heif', 'tif', 'tiff',
])

const kLanguages: Record<string, string> = {
  tsx: 'typescript', ts: 'typescript', jsx: 'javascript', js: 'javascript', json: 'json', css: 'css', html: 'html', md: 'markdown',
  vue: 'vue', py: 'python', java: 'java', cpp: 'cpp', c: 'c', php: 'php', rb: 'ruby', go: 'go', rs: 'rust', sh: 'shell', sql: 'sql',
  xml: 'xml', yaml: 'yaml', yml: 'yaml', toml: 'toml', ini: 'ini', conf: 'conf', log: 'log',
}

export function extensionOf(name: string): string {
  const base = name.slice(name.lastIndexOf('/') + 1)
  const dot = base.lastIndexOf('.')
  return dot >= 0 ? base.slice(dot + 1).toLowerCase() : ''
}

export function languageOf(name: string): string {
  return kLanguages[extensionOf(name)] ?? 'text'
}

/** One decoder for every file: a decode that fails starts the next one afresh. */
const strictUtf8 = new TextDecoder('utf-8', { fatal: true })

/** The text of `bytes` when they are strict UTF-8 without control characters, else null. */
export function classifyContent(bytes: Uint8Array): string | null {
  let text: string
  try {
    text = strictUtf8.decode(bytes)
  } catch {
    return null
  }
  return /[\u0000-\u0008\u000e-\u001f]/.test(text) ? null : text
}

export function classifyFile(name: string, bytes: Uint8Array): Classified {
  const extension = extensionOf(name)
  const image = kImageTypes[extension]
  if (image) return { kind: 'preview', preview: { bytes, format: 'image', imageMimeType: image } }
  if (kDocuments.has(extension)) return { kind: 'preview', preview: { bytes, format: extension as PreviewFormat } }
  if (kBinary.has(extension)) return { kind: 'preview', preview: { bytes, format: 'binary' } }
  const text = classifyContent(bytes)
  return text === null ? { kind: 'preview', preview: { bytes, format: 'binary' } } : { kind: 'text', text }
}

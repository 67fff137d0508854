// What the file tree's inline fields and menus do, apart from how they look.

import { translate } from '../i18n'
import { errorMessage } from '../components/messages'
import type { ProjectContainer } from './container'
import { joinPath, normalizePath, parentPath } from './paths'

export type TreeResult = { ok: true; text: string; path: string } | { ok: false; text: string }

function parts(name: string): string[] {
  return name.replace(/\\/g, '/').split('/').map((part) => part.trim()).filter((part) => part && part !== '.')
}

function failure(error: unknown): TreeResult {
  return { ok: false, text: `${translate('操作失败: ')}${errorMessage(error)}` }
}

function refusedParts(list: string[]): boolean {
  return list.some((part) => part === '..')
}

/** Creates the folders on the way (answered in `created`) and then the empty file. */
export async function createFile(container: ProjectContainer, folder: string, name: string, created: string[] = []): Promise<TreeResult> {
  if (!name.trim()) return { ok: false, text: translate('文件名不能为空') }
  const list = parts(name)
  if (list.length === 0 || refusedParts(list)) return { ok: false, text: translate('无效的文件路径') }
  try {
    let at = normalizePath(folder)
    for (const part of list.slice(0, -1)) {
      at = joinPath(at, part)
      if (!(await container.exists(at))) await container.createDirectory(at)
      created.push(at)
    }
    const path = joinPath(at, list[list.length - 1]!)
    await container.writeFile(path, '')
    return { ok: true, text: translate('文件创建成功'), path }
  } catch (error) {
    return failure(error)
  }
}

export async function createFolder(container: ProjectContainer, folder: string, name: string, created: string[] = []): Promise<TreeResult> {
  const trimmed = name.replace(/[\\/]+$/, '')
  if (!trimmed.trim()) return { ok: false, text: translate('文件夹名不能为空') }
  const list = parts(trimmed)
  if (list.length === 0 || refusedParts(list)) return { ok: false, text: translate('无效的文件夹路径') }
  try {
    let at = normalizePath(folder)
    for (const part of list) {
      at = joinPath(at, part)
      if (!(await container.exists(at))) await container.createDirectory(at)
      created.push(at)
    }
    return { ok: true, text: translate('文件夹创建成功'), path: at }
  } catch (error) {
    return failure(error)
  }
}

export async function renameEntry(container: ProjectContainer, path: string, name: string): Promise<TreeResult> {
  if (/[\\/]/.test(name)) return { ok: false, text: translate('文件名不能包含 / 或 \\ 字符') }
  if (!name.trim() || name === '.' || name === '..') return { ok: false, text: translate('无效的文件路径') }
  try {
    const target = joinPath(parentPath(path), name)
    await container.rename(path, target)
    return { ok: true, text: translate('重命名成功'), path: target }
  } catch (error) {
    return failure(error)
  }
}

export function deleteQuestion(name: string, folder: boolean): string {
  return folder ? `${translate('确定要删除文件夹 ')}"${name}"${translate(' 及其所有内容吗？')}` : `${translate('确定要删除文件 ')}"${name}"${translate(' 吗？')}`
}

/** The folder that drops and pastes write into: the first selected node's folder, else the root. */
export function uploadTarget(selected: { path: string; type: 'file' | 'folder' } | undefined): string {
  if (!selected) return '/'
  return selected.type === 'folder' ? selected.path : parentPath(selected.path)
}

export interface UploadItem {
  /** Path below the target folder, "/" separated. */
  path: string
  /** Null for a folder. */
  bytes: Uint8Array | null
}

/** Writes dropped or pasted items below `target`, folders before their content. */
export async function uploadItems(container: ProjectContainer, target: string, items: UploadItem[]): Promise<void> {
  for (const item of items) {
    const list = parts(item.path)
    if (list.length === 0 || refusedParts(list)) throw new Error(translate('无效的文件路径'))
    const path = joinPath(target, list.join('/'))
    if (item.bytes === null) {
      if (!(await container.exists(path))) await container.createDirectory(path)
    } else {
      await container.writeFile(path, item.bytes)
    }
  }
}

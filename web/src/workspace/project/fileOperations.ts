// Reads and changes of a project's files. An ordinary project reads from the cache first and
// makes every change there first, recorded as an unsynced edit until the folder has it; an agent
// working directory is read from the folder and never written.

import { bytesToWrite, decodeRead, type EncodingOption } from '../../runtime/encoding'
import { translate } from '../../i18n'
import type { ProjectFileCache } from '../fileCache'
import { isAbsoluteHostPath, isExcluded, kWorkdir, parentPath, relativePath, runtimePath } from '../paths'
import { kInvalidPath, kNoCachedCopy, kPreviewOnly, kProjectClosed } from '../texts'
import { fingerprint, kAbsent } from '../unsynced'
import type { RuntimeLink, WorkspaceRuntime } from './runtimeLink'
import { report, type ProjectState } from './state'

function fail(text: string): Error {
  return new Error(translate(text))
}

export class FileOperations {
  constructor(
    private readonly project: ProjectState,
    private readonly link: RuntimeLink,
    private readonly cacheLoaded: Promise<void>,
  ) {}

  private refuseWrite(...paths: string[]): void {
    if (this.project.destroyed) throw fail(kProjectClosed)
    if (this.project.readOnly || paths.some(isAbsoluteHostPath)) throw fail(kPreviewOnly)
    // The cache has no parent links: a ".." would name a path outside the project there.
    if (paths.some((path) => path.replace(/\\/g, '/').split('/').includes('..'))) throw fail(kInvalidPath)
  }

  async readFile(path: string, encoding?: EncodingOption): Promise<Uint8Array | string> {
    const project = this.project
    if (isAbsoluteHostPath(path)) return (await this.link.whenReady()).fs.readExternalFile(path, encoding)
    if (project.readOnly) {
      const runtime = await this.link.whenReady()
      try {
        return await runtime.fs.readFile(`${kWorkdir}/${path.replace(/^\/+/, '')}`, encoding)
      } catch (error) {
        if (path.startsWith('/')) return runtime.fs.readExternalFile(path, encoding)
        throw error
      }
    }
    await this.cacheLoaded
    const rel = relativePath(path)
    if (!isExcluded(rel, project.excludes) && project.fileSystem) {
      const bytes = await project.fileSystem.readFile(project.cached(rel)).catch(() => null)
      if (bytes) return encoding ? decodeRead(bytes, encoding) : bytes
    }
    const runtime = this.link.ready()
    if (!runtime) throw fail(kNoCachedCopy)
    try {
      return await runtime.fs.readFile(runtimePath(rel), encoding)
    } catch (error) {
      if (path.startsWith('/')) return runtime.fs.readExternalFile(path, encoding)
      throw error
    }
  }

  /** Records the start of an edit of `rel`, with the fingerprint of the copy it replaces. */
  private async beginEdit(rel: string): Promise<void> {
    const project = this.project
    if (project.readOnly || project.unsynced.has(rel) || !project.fileSystem) return
    const before = await project.fileSystem.readFile(project.cached(rel)).catch(() => null)
    const entry = before ? null : await project.fileSystem.stat(project.cached(rel)).catch(() => null)
    project.unsynced.begin(rel, entry?.type === 'dir' ? 'dir' : fingerprint(before))
  }

  /**
   * One change of the project: made in the cache first (recorded as an unsynced edit until the
   * folder has it; a cache failure is only reported), then in the folder when the runtime is
   * there, then shown in the tree.
   */
  private async change(
    path: string,
    failure: string,
    inCache: (cache: ProjectFileCache, at: string, rel: string) => Promise<unknown>,
    inFolder: (runtime: WorkspaceRuntime, rel: string) => Promise<unknown>,
    inTree: (rel: string) => boolean,
  ): Promise<void> {
    const project = this.project
    this.refuseWrite(path)
    const rel = relativePath(path)
    const runtime = await this.link.settledRuntime()
    await this.cacheLoaded.catch(() => undefined)
    const cache = project.fileSystem
    if (!isExcluded(rel, project.excludes) && cache) {
      try {
        await this.beginEdit(rel)
        project.cachedCopies.forget(rel)
        await inCache(cache, project.cached(rel), rel)
      } catch (error) {
        report(failure, error)
      }
    }
    if (runtime) {
      await inFolder(runtime, rel)
      project.unsynced.done(rel)
    }
    if (inTree(rel)) project.tree.publish()
  }

  async writeFile(path: string, data: string | Uint8Array | ArrayBuffer | ArrayBufferView): Promise<void> {
    const bytes = bytesToWrite(data)
    await this.change(
      path,
      'caching a write failed',
      async (cache, at, rel) => {
        await cache.writeFile(at, bytes)
        this.project.cachedCopies.saved(rel, bytes)
      },
      // The host's "write" creates the missing parent folders itself.
      (runtime, rel) => runtime.fs.writeFile(runtimePath(rel), bytes),
      (rel) => this.project.tree.addNode(rel, 'file'),
    )
  }

  createDirectory(path: string): Promise<void> {
    return this.change(
      path,
      'caching a folder failed',
      (cache, at) => cache.mkdir(at),
      (runtime, rel) => runtime.fs.mkdir(runtimePath(rel)),
      (rel) => this.project.tree.addNode(rel, 'folder'),
    )
  }

  remove(path: string): Promise<void> {
    return this.change(
      path,
      'uncaching a path failed',
      (cache, at) => cache.remove(at),
      (runtime, rel) => runtime.fs.rm(runtimePath(rel)),
      (rel) => this.project.tree.removeNode(rel),
    )
  }

  async rename(from: string, to: string): Promise<void> {
    const project = this.project
    this.refuseWrite(from, to)
    const source = relativePath(from)
    const target = relativePath(to)
    const runtime = await this.link.settledRuntime()
    await this.cacheLoaded.catch(() => undefined)
    const cache = project.fileSystem
    let kind: 'file' | 'folder' = 'file'
    if (cache && !isExcluded(source, project.excludes) && !isExcluded(target, project.excludes)) {
      try {
        const entry = await cache.stat(project.cached(source))
        kind = entry?.type === 'dir' ? 'folder' : 'file'
        await this.beginEdit(source)
        project.cachedCopies.forget(source)
        project.cachedCopies.forget(target)
        if (kind === 'file') {
          await this.beginEdit(target)
        } else {
          for (const item of await cache.walk(project.cached(source))) {
            if (item.type === 'file') project.unsynced.begin(target + item.path.slice(project.cached(source).length), kAbsent)
          }
        }
        await cache.rename(project.cached(source), project.cached(target))
      } catch (error) {
        report('renaming in the cache failed', error)
      }
    }
    if (runtime) {
      const parent = parentPath(target)
      if (parent !== '/') await runtime.fs.mkdir(runtimePath(parent))
      await runtime.fs.rename(runtimePath(source), runtimePath(target))
      project.unsynced.done(source)
      project.unsynced.done(target)
    }
    if (!isExcluded(source, project.excludes) && !isExcluded(target, project.excludes)) {
      project.tree.move(source, target, kind)
      project.events.emit('file-change', 'rename', source, { dest: target })
    }
  }

  async exists(path: string): Promise<boolean> {
    const project = this.project
    const rel = relativePath(path)
    await this.cacheLoaded.catch(() => undefined)
    if (!project.readOnly && !isExcluded(rel, project.excludes) && (await project.fileSystem?.exists(project.cached(rel)))) return true
    const runtime = this.link.ready()
    if (!runtime) return false
    if (await runtime.fs.readFile(runtimePath(rel)).then(() => true, () => false)) return true
    return runtime.fs.readdir(runtimePath(rel), { withFileTypes: true }).then(() => true, () => false)
  }
}

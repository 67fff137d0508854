// The in-app update: the version check at start, the offer, the installer download with its
// progress, and the installer's start. Framework-free: App.vue holds the state and the dialogs.
import type { ClientInfo, DownloadProgress, NativeApiObject } from './native'

export { downloadUpdate } from './download'

export interface UpdateOverlayState {
  show: boolean
  message: string
  downloading: boolean
  done: boolean
  downloaded: number
  total: number | null
  finished: boolean
}

export function initialOverlay(): UpdateOverlayState {
  return { show: false, message: '', downloading: false, done: false, downloaded: 0, total: null, finished: false }
}

/** 100 only when finished; below that at most 99; 0 while the total is unknown. */
export function updatePercentage(state: Pick<UpdateOverlayState, 'downloaded' | 'total' | 'finished'>): number {
  if (state.finished) return 100
  if (state.total !== null && state.total > 0) return Math.min(99, Math.floor((state.downloaded / state.total) * 100))
  return 0
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / 1048576).toFixed(1)} MB`
}

/** The answer of the service's version check. */
export interface VersionAnswer {
  upgrade?: boolean
  force?: boolean
  url?: string
  filename?: string
  download?: string
  message?: string
  version?: string
  compare?: unknown
}

export interface UpdateDialog {
  title: string
  content: string
  positive: string
  negative?: string
  /** Whether the close button and Escape may close it. */
  closable: boolean
}

export const kDialogNotReady = '更新提示尚未准备好，请稍后重试'
export const kInstallerNotOpened = '无法打开安装程序'

export interface UpdateDependencies {
  native: Pick<NativeApiObject, 'openURL' | 'quit' | 'downloadAPP' | 'installAPP'>
  /** Shows a dialog; true for the positive button. Undefined while no dialog service exists. */
  ask: ((dialog: UpdateDialog) => Promise<boolean>) | undefined
  state: UpdateOverlayState
  /** The hosted service's own address, opened when the answer names no download page. */
  siteUrl: () => string
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String((error as { message?: unknown })?.message ?? error)
}

/** The offer and, when accepted, the download and the installer; one at a time. */
export class UpdateFlow {
  private offering = false

  constructor(private readonly deps: UpdateDependencies) {}

  async offer(answer: VersionAnswer): Promise<void> {
    const { deps } = this
    if (this.offering || deps.state.downloading) return
    const ask = deps.ask
    if (!ask) throw new Error(kDialogNotReady)
    const force = answer.force === true
    const canDownload = Boolean(answer.download && answer.filename)
    const message = answer.message ?? ''
    this.offering = true
    let yes: boolean
    try {
      yes = await ask({
        title: force ? '需要更新客户端' : '发现新版本',
        content: force ? `此版本需要更新后继续使用。\n${message}` : message,
        positive: canDownload ? '立即更新' : '前往下载',
        negative: force ? undefined : '暂不更新',
        closable: !force,
      })
    } finally {
      this.offering = false
    }
    if (!yes) return
    if (!canDownload) {
      await this.openDownloadPage(answer.url, force)
      return
    }
    await this.install(answer, message, force)
  }

  private async openDownloadPage(url: string | undefined, force: boolean): Promise<void> {
    await this.deps.native.openURL(url || this.deps.siteUrl())
    if (force) await this.deps.native.quit()
  }

  private async install(answer: VersionAnswer, message: string, force: boolean): Promise<void> {
    const { state, native } = this.deps
    Object.assign(state, { done: false, downloaded: 0, total: null, finished: false, message, show: true, downloading: true })
    try {
      const path = await native.downloadAPP(answer.download!, answer.filename!, (progress) => {
        state.downloaded = progress.downloaded
        state.total = progress.total ?? null
        state.finished = progress.finished
      })
      state.finished = true
      const opened = await native.installAPP(path)
      if (!opened) throw new Error(kInstallerNotOpened)
      state.done = true
    } catch (error) {
      state.show = false
      const again = await this.deps.ask?.({
        title: '更新失败',
        content: `${errorText(error)}\n可前往下载页面手动安装。`,
        positive: '前往下载',
        closable: !force,
      })
      if (again) await this.openDownloadPage(answer.url, force)
    } finally {
      state.downloading = false
    }
  }
}

/** The settings row "版本": platform upper-cased (else "Web"), then " · " and the architecture. */
export function versionLabel(info: Pick<ClientInfo, 'platform' | 'arch'> & { version?: string } | undefined): string {
  const platform = info?.platform ? info.platform.toUpperCase() : 'Web'
  const where = info?.arch ? `${platform} · ${info.arch.toUpperCase()}` : platform
  return info?.version ? `${info.version} · ${where}` : where
}

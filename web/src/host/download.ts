// The installer's download; the native API loads it on first use.
import { hostCommands } from './commands'
import { IpcChannel } from './ipc'

export interface DownloadProgress {
  downloaded: number
  total: number | null
  finished: boolean
}

/** Downloads an installer through `download_update`; progress records reach `onProgress`. */
export async function downloadUpdate(url: string, filename: string, onProgress: (progress: DownloadProgress) => void): Promise<string> {
  const channel = new IpcChannel<DownloadProgress>(onProgress)
  return String(await hostCommands.downloadUpdate(url, filename, channel))
}

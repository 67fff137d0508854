// The upload queue: at most three uploads at a time through the web view's own networking (so
// progress events work), each retried up to three times when the service reports that it could
// not reach its callback.
import type { AxiosInstance } from 'axios'
import { createApiClient } from '../host/setup'
import { serviceBaseUrl } from './address'
import { unwrapEnvelope } from './envelope'
import { failureOf, noticeFailure } from './client'
import { authToken } from './session'

export const kUploadConcurrency = 3
export const kUploadRetries = 3
/** The service's text for a transient failure of its storage callback. */
export const kCallbackFailure = 'can not connect to your callbackUrl'
export const kUploadTimeoutMs = 600_000

export interface UploadProgress {
  loaded: number
  total: number | undefined
}

export interface UploadResult {
  url: string
  name?: string
  size?: number
}

export interface UploadOptions {
  onProgress?: (progress: UploadProgress) => void
  signal?: AbortSignal
}

/** One attempt: sends `file` and answers the service's data. */
export type UploadSender = (file: Blob, name: string, options: UploadOptions) => Promise<UploadResult>

export function isCallbackFailure(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error)
  return message.includes(kCallbackFailure)
}

let uploadClient: AxiosInstance | undefined

/** Sends one multipart upload (field "file") with the XMLHttpRequest adapter. */
export const sendUpload: UploadSender = async (file, name, options) => {
  uploadClient ??= createApiClient({ timeout: kUploadTimeoutMs }, { uploads: true })
  const form = new FormData()
  form.append('file', file, encodeURIComponent(name))
  const token = authToken()
  try {
    const answer = await uploadClient.post(new URL('file/upload', serviceBaseUrl()).href, form, {
      signal: options.signal,
      headers: token ? { Authorization: `Bearer ${token}` } : {},
      onUploadProgress: (event) => options.onProgress?.({ loaded: event.loaded, total: event.total }),
    })
    return unwrapEnvelope<UploadResult>(answer.data)
  } catch (error) {
    const failure = failureOf(error)
    noticeFailure(failure)
    throw failure
  }
}

interface Waiting {
  start(): void
}

export class UploadQueue {
  private running = 0
  private readonly waiting: Waiting[] = []

  constructor(
    private readonly send: UploadSender = sendUpload,
    readonly concurrency = kUploadConcurrency,
    readonly retries = kUploadRetries,
  ) {}

  /** Uploads running now. */
  get active(): number {
    return this.running
  }

  /** Uploads waiting for a free slot. */
  get queued(): number {
    return this.waiting.length
  }

  /**
   * Uploads `file` once a slot is free. Answers the service's data; fails with the last error
   * (after 1 + `retries` attempts for the callback failure, at once for any other).
   */
  upload(file: Blob, name: string, options: UploadOptions = {}): Promise<UploadResult> {
    return new Promise<UploadResult>((resolve, reject) => {
      const entry: Waiting = {
        start: () => {
          this.running += 1
          this.attempt(file, name, options)
            .then(resolve, reject)
            .finally(() => {
              this.running -= 1
              this.waiting.shift()?.start()
            })
        },
      }
      if (options.signal?.aborted) {
        reject(options.signal.reason ?? new Error('请求已取消'))
        return
      }
      if (this.running < this.concurrency) entry.start()
      else this.waiting.push(entry)
    })
  }

  private async attempt(file: Blob, name: string, options: UploadOptions): Promise<UploadResult> {
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await this.send(file, name, options)
      } catch (error) {
        if (attempt >= this.retries || !isCallbackFailure(error) || options.signal?.aborted) throw error
      }
    }
  }
}

let queue: UploadQueue | undefined

/** The page's one upload queue. */
export function uploadQueue(): UploadQueue {
  queue ??= new UploadQueue()
  return queue
}

// Downloading a skill package in blocks, under one time limit and the package size limit.
import { serviceBaseUrl } from '../../service/address'
import { kMaxArchiveBytes } from './archive'
import type { SkillRecord } from './store'
import { kArchiveTooLarge, kDownloadFailed, kDownloadTimedOut, kMissingArchive } from './texts'

export const kDownloadTimeoutMs = 60_000
export const kBlockBytes = 524_288

export type BlockHandler = (block: Uint8Array, total: number) => Promise<void> | void

export interface DownloadOptions {
  fetch?: typeof fetch
  /** The hosted service's address relative addresses are resolved against. */
  baseUrl?: string
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError')
}

/**
 * Downloads `url` (relative to the hosted service's address, or absolute) and hands the body to
 * `onBlock` in blocks of 524,288 bytes (the last one shorter) with the length the server
 * announced (0 when it announced none), each awaited before the next is read. One limit of
 * 60 s covers the whole download; `signal` aborts it with its reason.
 */
export async function downloadSkillArchive(
  url: string,
  signal: AbortSignal | undefined,
  onBlock: BlockHandler,
  options: DownloadOptions = {},
): Promise<void> {
  let address: string
  try {
    address = new URL(url, options.baseUrl ?? serviceBaseUrl()).href
  } catch {
    throw new Error(kDownloadFailed)
  }
  if (signal?.aborted) throw abortReason(signal)
  const controller = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    controller.abort(new Error(kDownloadTimedOut))
  }, kDownloadTimeoutMs)
  const onAbort = () => controller.abort(abortReason(signal as AbortSignal))
  signal?.addEventListener('abort', onAbort, { once: true })
  const stopped = new Promise<never>((_, reject) => {
    controller.signal.addEventListener('abort', () => reject(controller.signal.reason), { once: true })
  })
  stopped.catch(() => undefined)
  try {
    const run = async () => {
      const response = await (options.fetch ?? globalThis.fetch)(address, { signal: controller.signal })
      if (!response.ok) throw new Error(`HTTP ${response.status}`)
      const announced = Number(response.headers.get('content-length') ?? '')
      const total = Number.isFinite(announced) && announced > 0 ? announced : 0
      if (total > kMaxArchiveBytes) throw new Error(kArchiveTooLarge)
      if (!response.body) throw new Error(kDownloadFailed)
      const reader = response.body.getReader()
      const block = new Uint8Array(kBlockBytes)
      let filled = 0
      let received = 0
      try {
        for (;;) {
          const { done, value } = await reader.read()
          if (done) break
          received += value.length
          if (received > kMaxArchiveBytes) throw new Error(kArchiveTooLarge)
          let from = 0
          while (from < value.length) {
            const take = Math.min(kBlockBytes - filled, value.length - from)
            block.set(value.subarray(from, from + take), filled)
            filled += take
            from += take
            if (filled === kBlockBytes) {
              await onBlock(block.slice(), total)
              if (controller.signal.aborted) throw controller.signal.reason
              filled = 0
            }
          }
        }
        if (filled > 0) await onBlock(block.slice(0, filled), total)
      } finally {
        reader.cancel().catch(() => undefined)
      }
    }
    const running = run()
    running.catch(() => undefined)
    await Promise.race([running, stopped])
  } catch (error) {
    if (timedOut) throw new Error(kDownloadTimedOut)
    if (signal?.aborted) throw abortReason(signal)
    throw error
  } finally {
    clearTimeout(timer)
    signal?.removeEventListener('abort', onAbort)
  }
}

/** The package of `skill` as the file "skill.zip". */
export async function fetchSkillArchive(skill: SkillRecord, signal?: AbortSignal, options: DownloadOptions = {}): Promise<File> {
  if (!skill.zip_fid || !skill.zip_furl) throw new Error(kMissingArchive)
  const blocks: Uint8Array[] = []
  await downloadSkillArchive(skill.zip_furl, signal, (block) => {
    blocks.push(block)
  }, options)
  return new File(blocks as BlobPart[], 'skill.zip', { type: 'application/zip' })
}

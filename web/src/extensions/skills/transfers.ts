// Preparing installed skills on the host: the probe, the package in chunks, the final chunk,
// and the removals of host copies that could not be removed when the skill was uninstalled.
import { reactive, shallowReadonly } from 'vue'
import { translate } from '../../i18n'
import { downloadSkillArchive } from './download'
import { skillEnvironment, type SkillEnvironment } from './environment'
import type { SkillRecord } from './store'
import { kDownloading, kExtracting, kMissingArchive, kSkillRemoved } from './texts'
import { toBase64 } from '../../runtime/encoding'
import { Method, type PreparedSkill, type SkillTransfer } from '../../bridge/methods'

export const kProbeTimeoutMs = 30_000
export const kChunkTimeoutMs = 30_000
export const kFinalChunkTimeoutMs = 120_000
export const kRemoveTimeoutMs = 120_000

export type { PreparedSkill } from '../../bridge/methods'

export interface SkillProgress {
  /** The transfer this progress belongs to. */
  id: string
  name: string
  stage: 'downloading' | 'extracting'
  loaded: number
  total: number
}

const progressBySession: Map<string, SkillProgress> = reactive(new Map<string, SkillProgress>())

/** Preparation progress by chat session; `showSkillProgress` and `endSkillProgress` change it. */
export const skillProgress: ReadonlyMap<string, SkillProgress> = shallowReadonly(progressBySession)

/** Shows `progress` as the preparation of chat session `session`. */
export function showSkillProgress(session: string, progress: SkillProgress): void {
  progressBySession.set(session, progress)
}

/** Ends the progress of `session`: of any preparation, or only of the transfer `transfer`. */
export function endSkillProgress(session: string, transfer?: string): void {
  if (transfer === undefined || progressBySession.get(session)?.id === transfer) progressBySession.delete(session)
}

interface Transfer {
  skillId: string
  controller: AbortController
}

const transfers = new Map<string, Transfer>()

/** Aborts every running transfer of `skillId` ("技能已移除" unless another reason is given). */
export function abortSkillTransfers(skillId: string, reason: unknown = new Error(kSkillRemoved)): void {
  for (const transfer of transfers.values()) {
    if (transfer.skillId === skillId && !transfer.controller.signal.aborted) transfer.controller.abort(reason)
  }
}

/** Ids of the running transfers (tests and diagnostics). */
export function runningSkillTransfers(): string[] {
  return [...transfers.keys()]
}

let flushing: Promise<void> | undefined

/**
 * Removes the host copies of uninstalled skills, in order, each id leaving pendingRemovals
 * once the host answered. Runs only with the bridge connected; a second caller joins the run
 * in flight. Fails with the host's text, keeping the ids not yet removed.
 */
export function flushSkillRemovals(environment: SkillEnvironment = skillEnvironment()): Promise<void> {
  if (flushing) return flushing
  if (!environment.bridge.connected) return Promise.resolve()
  const run = async () => {
    const { store, bridge } = environment
    for (const id of [...store.pendingRemovals]) {
      if (store.list.some((skill) => skill.id === id)) continue
      await bridge.call(Method.skillRemove, { skill_id: id }, kRemoveTimeoutMs)
      const at = store.pendingRemovals.indexOf(id)
      if (at >= 0) store.pendingRemovals.splice(at, 1)
      store.save()
    }
  }
  flushing = run().finally(() => {
    flushing = undefined
  })
  return flushing
}

function stillInstalled(environment: SkillEnvironment, skill: SkillRecord): boolean {
  return environment.store.list.some((listed) => listed.id === skill.id && listed.zip_fid === skill.zip_fid)
}

/**
 * Has the host prepare `skill` in the folder `directoryName`: a probe first (with the stored
 * instructions wanted when `wantInstructions`), and when the host lacks the skill its package in
 * chunks of one download block each, then the final chunk that unpacks it. Progress is shown
 * for `chatSessionId` meanwhile. Any failure cancels the transfer on the host and passes on;
 * uninstalling the skill aborts it with "技能已移除", `signal` with its reason.
 */
export async function prepareSkill(
  skill: SkillRecord,
  directoryName: string,
  chatSessionId: string,
  signal: AbortSignal | undefined,
  wantInstructions: boolean,
  environment: SkillEnvironment = skillEnvironment(),
): Promise<PreparedSkill> {
  const { bridge } = environment
  const transfer = globalThis.crypto.randomUUID()
  const controller = new AbortController()
  const onAbort = () => controller.abort(signal?.reason)
  if (signal?.aborted) controller.abort(signal.reason)
  signal?.addEventListener('abort', onAbort, { once: true })
  transfers.set(transfer, { skillId: String(skill.id ?? ''), controller })
  const common: SkillTransfer = { zip_fid: skill.zip_fid, skill_id: skill.id, directory_name: directoryName, transfer }
  const checkpoint = () => {
    if (controller.signal.aborted) throw controller.signal.reason
    if (!stillInstalled(environment, skill)) throw new Error(kSkillRemoved)
  }
  const name = skill.title || 'Skill'
  let ended = false
  const showProgress = (progress: Omit<SkillProgress, 'id' | 'name'>) => {
    if (!ended) showSkillProgress(chatSessionId, { id: transfer, name, ...progress })
  }
  try {
    await flushSkillRemovals(environment)
    checkpoint()
    const probe = await bridge.call(
      Method.skillPrepare,
      { ...common, action: 'probe', instructions: wantInstructions },
      kProbeTimeoutMs,
      controller.signal,
    )
    checkpoint()
    if (probe?.ready === true) return probe
    if (!skill.zip_furl) throw new Error(kMissingArchive)
    showProgress({ stage: 'downloading', loaded: 0, total: 0 })
    let offset = 0
    await downloadSkillArchive(
      skill.zip_furl,
      controller.signal,
      async (block, total) => {
        checkpoint()
        await bridge.call(
          Method.skillPrepare,
          { ...common, action: 'chunk', offset, data: toBase64(block), final: false },
          kChunkTimeoutMs,
          controller.signal,
        )
        offset += block.length
        showProgress({ stage: 'downloading', loaded: offset, total })
      },
      environment.download,
    )
    checkpoint()
    const current = skillProgress.get(chatSessionId)
    showProgress({ stage: 'extracting', loaded: current?.loaded ?? offset, total: current?.total ?? 0 })
    const prepared = await bridge.call(
      Method.skillPrepare,
      { ...common, action: 'chunk', offset, data: '', final: true },
      kFinalChunkTimeoutMs,
      controller.signal,
    )
    checkpoint()
    return prepared
  } catch (error) {
    if (bridge.connected) {
      bridge.call(Method.skillPrepare, { ...common, action: 'cancel' }).catch(() => undefined)
    }
    throw controller.signal.aborted ? controller.signal.reason : error
  } finally {
    ended = true
    signal?.removeEventListener('abort', onAbort)
    transfers.delete(transfer)
    endSkillProgress(chatSessionId, transfer)
  }
}

/** The progress line of a conversation. */
export function skillProgressText(progress: SkillProgress, language?: 'zh-CN' | 'en-US'): string {
  if (progress.stage === 'extracting') return translate(kExtracting, { name: progress.name }, language)
  const head = translate(kDownloading, { name: progress.name }, language)
  return `${head} ${skillProgressAmount(progress)}`
}

/** "42%" with a known total, else the loaded size ("1.5 MB"). */
export function skillProgressAmount(progress: SkillProgress): string {
  if (progress.total > 0) return `${skillProgressPercent(progress)}%`
  return `${(progress.loaded / 1_048_576).toFixed(1)} MB`
}

export function skillProgressPercent(progress: SkillProgress): number {
  if (progress.total <= 0) return 0
  return Math.min(100, Math.floor((progress.loaded / progress.total) * 100))
}

// The skill link page: a shared link (query id) installs the skill when it is missing and
// opens a new conversation with it.
import { chatRecordStore, type ChatSessionRecord } from '../../chat/records'
import { errorMessage } from '../../components/messages'
import { serviceRequest } from '../../service/client'
import { createSessionId, cutTitle, sessionTime } from '../../storage/ids'
import { skillEnvironment, type SkillEnvironment } from './environment'
import { installSkill } from './install'
import type { SkillRecord } from './store'
import {
  kInstallFailed,
  kLinkChecking,
  kLinkDetailsFailed,
  kLinkGone,
  kLinkInstalling,
  kLinkInvalid,
  kLinkOpening,
  kUserCancelled,
} from './texts'

/** "skill/get" option bits: the skill's servers and its package. */
export const kSkillWithServers = 1
export const kSkillWithFiles = 2

export type SkillLinkStep =
  | { state: 'working'; text: string }
  | { state: 'failed'; text: string; detail?: string }
  | { state: 'done'; sessionId: string; skillTitle: string }

export interface SkillLinkBorders {
  fetchSkill(id: string, signal?: AbortSignal): Promise<SkillRecord | null>
  install(skill: SkillRecord, signal?: AbortSignal): Promise<boolean>
  createSession(session: ChatSessionRecord): Promise<void>
  environment(): SkillEnvironment
}

export function pageSkillLinkBorders(): SkillLinkBorders {
  return {
    fetchSkill: (id, signal) =>
      serviceRequest<SkillRecord | null>('GET', 'skill/get', { id, options: kSkillWithServers | kSkillWithFiles }, { signal }),
    install: (skill, signal) => installSkill({ skill, signal }),
    createSession: async (session) => {
      await chatRecordStore.addSession(session)
    },
    environment: () => skillEnvironment(),
  }
}

/**
 * Runs the link of skill `id`, telling each step to `onStep`; answers the last step: the new
 * conversation's id and the skill's title, or the failure's text (with the underlying error's text as detail).
 */
export async function openSkillLink(
  id: unknown,
  onStep: (step: SkillLinkStep) => void,
  borders: SkillLinkBorders = pageSkillLinkBorders(),
  signal?: AbortSignal,
): Promise<SkillLinkStep> {
  const finish = (step: SkillLinkStep) => {
    onStep(step)
    return step
  }
  const skillId = typeof id === 'string' ? id.trim() : ''
  if (skillId === '') return finish({ state: 'failed', text: kLinkInvalid })
  onStep({ state: 'working', text: kLinkChecking })
  const { store } = borders.environment()
  let skill = store.list.find((listed) => listed.id === skillId)
  if (!skill) {
    let found: SkillRecord | null
    try {
      found = await borders.fetchSkill(skillId, signal)
    } catch (error) {
      return finish({ state: 'failed', text: kLinkDetailsFailed, detail: errorMessage(error) })
    }
    if (!found || typeof found !== 'object' || found.id === undefined) return finish({ state: 'failed', text: kLinkGone })
    found = { ...found, id: String(found.id) }
    onStep({ state: 'working', text: kLinkInstalling })
    try {
      if (!(await borders.install(found, signal))) return finish({ state: 'failed', text: kUserCancelled })
    } catch (error) {
      return finish({ state: 'failed', text: kInstallFailed, detail: errorMessage(error) })
    }
    skill = store.list.find((listed) => listed.id === skillId) ?? found
  }
  onStep({ state: 'working', text: kLinkOpening })
  const session: ChatSessionRecord = {
    id: createSessionId(),
    title: String(cutTitle(skill.title || 'Skill')),
    time: sessionTime(),
    pinned_at: 0,
    folder: null,
    skill: { ...skill },
  }
  await borders.createSession(session)
  return finish({ state: 'done', sessionId: session.id, skillTitle: String(skill.title || 'Skill') })
}

/**
 * The skill id in what the user pasted: the "id" query value of a share link (the query of
 * the address or of its hash route), or a bare id. Empty when neither is there.
 */
export function skillLinkId(pasted: string): string {
  const text = pasted.trim()
  const query = /[?&]id=([^&#\s]*)/.exec(text)
  if (query) {
    try {
      return decodeURIComponent(query[1] ?? '').trim()
    } catch {
      return ''
    }
  }
  return /^[^\s/?#&=:]+$/.test(text) ? text : ''
}

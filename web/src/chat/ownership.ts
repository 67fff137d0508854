// Whose conversations a screen shows. A conversation belongs to the account that was signed in
// when it was made: its session record carries that account under "owner" (the record is
// stored whole as its JSON text, so the field needs no change of the database). Messages
// belong to their session and are reached only through it.
//
// Records without an owner (all of them before owners were written, and those made while
// nobody is signed in) belong to this device's next sign-in: the first account that lists
// the conversations claims them by writing its owner into them. While signed out only such
// unclaimed records are shown.
import type { AuthRecord } from '../service/session'
import type { ChatRecordStore, ChatSessionRecord } from './recordTypes'

export const kOwnerField = 'owner'
export const kForeignSession = '该会话属于其他账号，未保存'

/**
 * The owner key of a signed-in account: its user id, else its e-mail address (lower case);
 * undefined when signed out or when the service named neither.
 */
export function accountKey(record: AuthRecord | null | undefined): string | undefined {
  const user = record?.user
  if (!record || !user) return undefined
  const id = user.id as unknown
  if ((typeof id === 'string' && id.trim() !== '') || (typeof id === 'number' && Number.isFinite(id))) return `id:${String(id)}`
  const email = user.email
  if (typeof email === 'string' && email.trim() !== '') return `email:${email.trim().toLowerCase()}`
  return undefined
}

/** The owner a stored session names, or undefined for an unclaimed one. */
export function ownerOf(session: Record<string, unknown> | null | undefined): string | undefined {
  const owner = session?.[kOwnerField]
  return typeof owner === 'string' && owner !== '' ? owner : undefined
}

/** True when `account` (undefined: signed out) may see `session`. */
export function visibleTo(session: Record<string, unknown>, account: string | undefined): boolean {
  return ownerOf(session) === account
}

/** `session` as `account` writes it: owned by the account, or unowned while signed out. */
export function ownedBy<T extends Record<string, unknown>>(session: T, account: string | undefined): T {
  const copy: Record<string, unknown> = { ...session }
  if (account === undefined) delete copy[kOwnerField]
  else copy[kOwnerField] = account
  return copy as T
}

/**
 * The record interface as one account sees it (`account` is read on every call):
 * - getSessions lists the account's sessions; signed in, it first claims the unclaimed ones;
 * - getSession answers undefined for a session of another account, and getMessages nothing;
 * - addSession and setSession write the session as the account's; setSession of a session
 *   that names another owner fails with kForeignSession and writes nothing (a late write of
 *   a screen that has since been signed out).
 * Deletions and message writes pass through: the screens reach them only from a shown session.
 */
export function ownedRecordStore(store: ChatRecordStore, account: () => string | undefined): ChatRecordStore {
  async function visibleSession(id: string): Promise<ChatSessionRecord | undefined> {
    const session = (await store.getSession(id)) as ChatSessionRecord | undefined
    return session && visibleTo(session, account()) ? session : undefined
  }

  return {
    ...store,
    async getSessions() {
      const me = account()
      const all = (await store.getSessions()) as ChatSessionRecord[]
      if (me === undefined) return all.filter((session) => ownerOf(session) === undefined)
      const claimed = all.filter((session) => ownerOf(session) === undefined).map((session) => ownedBy(session, me))
      await Promise.all(claimed.map((session) => store.setSession(session)))
      const claimedIds = new Set(claimed.map((session) => session.id))
      return all.map((session) => (claimedIds.has(session.id) ? ownedBy(session, me) : session)).filter((session) => ownerOf(session) === me)
    },
    getSession: (id) => visibleSession(id),
    async addSession(session) {
      return store.addSession(ownedBy(session, account()))
    },
    async setSession(session) {
      const me = account()
      const owner = ownerOf(session)
      if (owner !== undefined && owner !== me) throw new Error(kForeignSession)
      return store.setSession(ownedBy(session, me))
    },
    async getMessages(sessionId) {
      const session = await store.getSession(sessionId)
      if (session && !visibleTo(session, account())) return []
      return store.getMessages(sessionId)
    },
  }
}

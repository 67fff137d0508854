// The signed-in user: the token every authorised request carries, kept in local storage under
// "app_auth", and the request to show the sign-in dialog.
import { computed, readonly, ref, type Ref } from 'vue'

export const kAuthKey = 'app_auth'

export interface ServiceUser {
  id?: string
  email?: string
  nickname?: string
  [key: string]: unknown
}

export interface AuthRecord {
  token: string
  user: ServiceUser | null
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

function readStored(): AuthRecord | null {
  try {
    const value: unknown = JSON.parse(storage()?.getItem(kAuthKey) ?? 'null')
    if (typeof value !== 'object' || value === null) return null
    const token = (value as { token?: unknown }).token
    if (typeof token !== 'string' || token === '') return null
    const user = (value as { user?: unknown }).user
    return { token, user: typeof user === 'object' && user !== null ? (user as ServiceUser) : null }
  } catch {
    return null
  }
}

const record: Ref<AuthRecord | null> = ref(readStored())
const requested = ref(false)
const reasonShown = ref('')

// Read-only outside: `signedIn`, `signOut`, `requestSignIn` and `dismissSignIn` change them.
/** The signed-in user, or null. */
export const authRecord = computed(() => record.value)
/** True while the sign-in dialog should show. */
export const signInRequested = readonly(requested)
/** Why the dialog is shown, already translated, or "". */
export const signInReason = readonly(reasonShown)

export function authToken(): string | undefined {
  return record.value?.token
}

export function signedIn(user: AuthRecord): void {
  record.value = user
  requested.value = false
  reasonShown.value = ''
  try {
    storage()?.setItem(kAuthKey, JSON.stringify(user))
  } catch {
    // Storage unavailable: the sign-in lasts for this page load.
  }
}

export function signOut(): void {
  record.value = null
  storage()?.removeItem(kAuthKey)
}

/** Asks for the sign-in dialog; the service answered "not logged in", or the user asked. */
export function requestSignIn(reason = ''): void {
  reasonShown.value = reason
  requested.value = true
}

export function dismissSignIn(): void {
  requested.value = false
  reasonShown.value = ''
}

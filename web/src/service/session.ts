// The signed-in user: the token every authorised request carries, kept in local storage under
// "app_auth", and the request to show the sign-in dialog.
import { ref, type Ref } from 'vue'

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

/** The signed-in user, or null. */
export const authRecord: Ref<AuthRecord | null> = ref(readStored())
/** True while the sign-in dialog should show. */
export const signInRequested = ref(false)
/** Why the dialog is shown, already translated, or "". */
export const signInReason = ref('')

export function authToken(): string | undefined {
  return authRecord.value?.token
}

export function signedIn(record: AuthRecord): void {
  authRecord.value = record
  signInRequested.value = false
  signInReason.value = ''
  try {
    storage()?.setItem(kAuthKey, JSON.stringify(record))
  } catch {
    // Storage unavailable: the sign-in lasts for this page load.
  }
}

export function signOut(): void {
  authRecord.value = null
  storage()?.removeItem(kAuthKey)
}

/** Asks for the sign-in dialog; the service answered "not logged in", or the user asked. */
export function requestSignIn(reason = ''): void {
  signInReason.value = reason
  signInRequested.value = true
}

export function dismissSignIn(): void {
  signInRequested.value = false
  signInReason.value = ''
}

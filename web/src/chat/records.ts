// The chat's records (sessions and messages) with the fields the chat reads, and the part of the
// storage client's record interface the chat screens call. The storage client picks the
// backend on the first call: the host's database in desktop mode (queue, worker, migration and
// exit flush), the legacy IndexedDB store "quorvane_ai" in a browser tab.
import { isDesktop } from '../host/detect'
import { translate } from '../i18n'
import { authRecord } from '../service/session'
import { showStorageError } from '../storage/banner'
import { chatStorage } from '../storage/database'
import { kNewChatTitle } from '../storage/texts'
import { accountKey, ownedRecordStore } from './ownership'

export { kNewChatTitle }

/** The title a chat shows: its own, or "新聊天" (translated) while it has none. */
export function shownTitle(title: string): string {
  return title === kNewChatTitle || title.trim() === '' ? translate('新聊天') : title
}

import type { ChatRecordStore } from './recordTypes'
export type { ChatMessageRecord, ChatRecordStore, ChatSessionRecord } from './recordTypes'

/** The signed-in account's owner key (see ownership.ts), or undefined while signed out. */
export const currentAccount = (): string | undefined => accountKey(authRecord.value)

/** The page's record interface, as the signed-in account sees it (ownership.ts). */
export const chatRecordStore: ChatRecordStore = ownedRecordStore(chatStorage, currentAccount)

/**
 * Shows a failed load or save of the chat history. In desktop mode the storage queue has
 * already put it in the error banner (and refuses writes quietly while the client exits); the
 * browser's IndexedDB store has no queue, so the chat shows the same banner itself.
 */
export function reportStorageFailure(error: unknown, desktop: boolean = isDesktop): void {
  if (desktop) return
  showStorageError(error)
}

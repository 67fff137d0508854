// The conversation the chat shows is part of the page's address: the chat route's query names
// it ("#/?chat=<id>"), and a reload of the page (also the window's own, after its web process
// ended) keeps the address, so the chat opens that conversation again rather than the newest.
// Where the reader was in it is kept in the tab's session storage, which a reload keeps too.
import { watch, type Ref } from 'vue'
import type { LocationQuery, LocationQueryRaw, Router } from 'vue-router'

export const kChatQuery = 'chat'
const kPlaceKey = 'qvx_chat_place'

/** The conversation the address names, if any. */
export function chatInQuery(query: LocationQuery): string | undefined {
  const value = query[kChatQuery]
  return typeof value === 'string' && value !== '' ? value : undefined
}

/** The conversation to open: `preferred` while the list has it, else the newest (the first). */
export function chatToOpen<T extends { id: string }>(sessions: readonly T[], preferred: string | undefined): T | undefined {
  return sessions.find((session) => session.id === preferred) ?? sessions[0]
}

/**
 * Keeps the address naming the open conversation (`activeId`) while the route `routeName` is
 * shown: replaced, not pushed, so going back leaves the chat rather than stepping through the
 * conversations read. A new chat (no id) drops the name.
 */
export function followOpenChat(router: Router, activeId: Ref<string | undefined>, routeName = 'chat'): void {
  watch(activeId, (id) => {
    const route = router.currentRoute.value
    if (route.name !== routeName || chatInQuery(route.query) === id) return
    const query: LocationQueryRaw = { ...route.query }
    if (id === undefined) delete query[kChatQuery]
    else query[kChatQuery] = id
    router.replace({ query }).catch((error: unknown) => console.error('chat address:', error))
  })
}

type PlaceStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

function tabStorage(): PlaceStorage | undefined {
  try {
    return globalThis.sessionStorage
  } catch {
    return undefined
  }
}

/**
 * Notes where the reader is in conversation `id`: `top` is the list's scroll offset, undefined
 * when they are at its end (the list opens there anyway). One place per tab: the open
 * conversation's.
 */
export function rememberPlace(id: string, top: number | undefined, storage: PlaceStorage | undefined = tabStorage()): void {
  try {
    if (top === undefined) storage?.removeItem(kPlaceKey)
    else storage?.setItem(kPlaceKey, JSON.stringify({ id, top: Math.round(top) }))
  } catch {
    // A full or refused storage only loses the place: the list opens at its end.
  }
}

/** The scroll offset noted for conversation `id`; undefined when none was (open at the end). */
export function placeOf(id: string, storage: PlaceStorage | undefined = tabStorage()): number | undefined {
  try {
    const value = JSON.parse(storage?.getItem(kPlaceKey) ?? 'null') as { id?: unknown; top?: unknown } | null
    return value?.id === id && typeof value.top === 'number' && Number.isFinite(value.top) && value.top >= 0 ? value.top : undefined
  } catch {
    return undefined
  }
}

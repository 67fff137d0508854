// @vitest-environment jsdom
// The chat opens again the conversation that was open before a reload: its id is in the
// page's address, the reader's place in the tab's session storage. A conversation that is
// gone (deleted meanwhile, or another account's) falls back to the newest.
import 'fake-indexeddb/auto'
import { describe, expect, it } from 'vitest'
import { createPinia } from 'pinia'
import { h } from 'vue'
import { createRouter, createWebHashHistory, RouterView } from 'vue-router'
import ChatView from '../../src/chat/screen/ChatView.vue'
import { chatRecordStore } from '../../src/chat/records'
import { chatInQuery, placeOf, rememberPlace } from '../../src/chat/openChat'
import { flush, mountApp, unmountApp, useMountedApp } from '../support/mountedApp'

useMountedApp(() => {
  sessionStorage.clear()
  window.location.hash = ''
})

const session = (id: string, title: string, time: string) => ({ id, title, time, pinned_at: 0, folder: null })

// The chat route as the page has it, over the window's address (the hash), as a reload sees it.
async function mountChat(): Promise<HTMLElement> {
  const router = createRouter({
    history: createWebHashHistory(),
    routes: [
      { path: '/', name: 'chat', component: ChatView },
      { path: '/settings', name: 'settings', component: { render: () => h('p') } },
    ],
  })
  const root = mountApp({ render: () => h(RouterView) }, null, (app) => app.use(createPinia()).use(router))
  await router.isReady()
  return root
}

const shownTitle = (root: HTMLElement) => root.querySelector('[aria-current="true"] .qvx-chat-session-title')?.textContent
async function waitFor(check: () => boolean): Promise<void> {
  for (let round = 0; round < 200 && !check(); round++) await flush(1)
  expect(check()).toBe(true)
}

describe('the open conversation across a reload', () => {
  it('opens the conversation that was open, and the newest once that one is gone', async () => {
    await chatRecordStore.addSession(session('older-1', 'older chat', '2026-01-01 10:00'))
    await chatRecordStore.addSession(session('newer-2', 'newer chat', '2026-01-02 10:00'))

    let root = await mountChat()
    await waitFor(() => shownTitle(root) === 'newer chat')
    root.querySelector<HTMLButtonElement>('[data-session="older-1"] .qvx-chat-session')!.click()
    await waitFor(() => shownTitle(root) === 'older chat' && window.location.hash.includes('chat=older-1'))

    // The reload: a new app over the same address.
    unmountApp()
    root = await mountChat()
    await waitFor(() => shownTitle(root) === 'older chat')

    // Gone meanwhile: the newest opens, and the address names it.
    await chatRecordStore.delSession('older-1')
    unmountApp()
    root = await mountChat()
    await waitFor(() => shownTitle(root) === 'newer chat' && window.location.hash.includes('chat=newer-2'))
    await chatRecordStore.delSession('newer-2')
  })
})

describe('the address and the reader’s place', () => {
  it.each([
    [{ chat: 'abc' }, 'abc'],
    [{ chat: '' }, undefined],
    [{ chat: ['a', 'b'] }, undefined],
    [{}, undefined],
  ])('query %j names %j', (query, id) => {
    expect(chatInQuery(query as never)).toBe(id)
  })

  it('keeps one place, the open conversation’s, and none at the end of the list', () => {
    rememberPlace('a', 120.4)
    expect(placeOf('a')).toBe(120)
    expect(placeOf('b')).toBeUndefined()
    rememberPlace('b', 40)
    expect(placeOf('a')).toBeUndefined()
    rememberPlace('b', undefined)
    expect(placeOf('b')).toBeUndefined()
    sessionStorage.setItem('qvx_chat_place', '{broken')
    expect(placeOf('b')).toBeUndefined()
  })
})

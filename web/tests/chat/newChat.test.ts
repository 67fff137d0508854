// @vitest-environment jsdom
// "新对话" while a reply streams: a new empty chat opens at once, the reply goes on streaming into
// its own chat and is stored there, and what the composer holds is kept.
import 'fake-indexeddb/auto'
import { describe, expect, it, vi } from 'vitest'
import { createPinia } from 'pinia'
import { h } from 'vue'
import { createRouter, createWebHashHistory, RouterView } from 'vue-router'
import ChatView from '../../src/chat/screen/ChatView.vue'
import { chatRecordStore, type ChatMessageRecord } from '../../src/chat/records'
import { signedIn, signOut } from '../../src/service/session'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

// The hosted service's reply stream, driven by the test: each line it is given, then its end.
const stream = vi.hoisted(() => ({
  onLine: undefined as ((line: string) => void) | undefined,
  finish: undefined as (() => void) | undefined,
}))
vi.mock('../../src/service/chatStream', async (original) => ({
  ...(await original<typeof import('../../src/service/chatStream')>()),
  sendChatMessage: (_context: unknown, options: { signal?: AbortSignal; onLine: (line: string) => void }) =>
    new Promise<string>((resolve, reject) => {
      stream.onLine = options.onLine
      stream.finish = () => resolve('')
      options.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
    }),
}))

useMountedApp(() => {
  signOut()
  window.location.hash = ''
})

async function mountChat(): Promise<HTMLElement> {
  const router = createRouter({ history: createWebHashHistory(), routes: [{ path: '/', name: 'chat', component: ChatView }] })
  const root = mountApp({ render: () => h(RouterView) }, null, (app) => app.use(createPinia()).use(router))
  await router.isReady()
  return root
}

async function waitFor(check: () => boolean | Promise<boolean>): Promise<void> {
  for (let round = 0; round < 200 && !(await check()); round++) await flush(1)
  expect(await check()).toBe(true)
}

function type(root: HTMLElement, text: string): void {
  const composer = root.querySelector<HTMLTextAreaElement>('[data-testid="composer"]')!
  composer.value = text
  composer.dispatchEvent(new Event('input'))
}

const reply = (d: string) => JSON.stringify({ d })
const composerText = (root: HTMLElement) => root.querySelector<HTMLTextAreaElement>('[data-testid="composer"]')!.value
const shownReplies = (root: HTMLElement) => [...root.querySelectorAll('[data-role="assistant"] .qvx-reply')].map((node) => node.textContent?.trim())

describe('a new chat while a reply streams', () => {
  it('opens an empty chat at once, keeps the draft, and the reply ends and is stored in its own chat', async () => {
    signedIn({ token: 'token', user: { email: 'tester@example.test' } as never })
    const root = await mountChat()
    type(root, 'the first question')
    await flush(1)
    root.querySelector<HTMLButtonElement>('[data-action="send"]')!.click()
    await waitFor(() => stream.onLine !== undefined)
    stream.onLine!(reply('the first part'))
    await waitFor(() => shownReplies(root).some((text) => text?.includes('the first part')))
    const streaming = root.querySelector('[aria-current="true"]')!.closest('li')!.dataset.session!

    type(root, 'typed while it streams')
    root.querySelector<HTMLButtonElement>('[data-action="new-chat"]')!.click()
    await flush(1)
    expect(root.querySelector('[aria-current="true"]')).toBeNull()
    expect(root.querySelectorAll('[data-role]')).toHaveLength(0)
    expect(composerText(root)).toBe('typed while it streams')

    stream.onLine!(reply('the first part and the rest'))
    stream.finish!()
    const stored = async () =>
      ((await chatRecordStore.getMessages(streaming)) as ChatMessageRecord[]).find((message) => !message.inversion)
    await waitFor(async () => (await stored())?.is_loading === false)
    expect(await stored()).toMatchObject({ text: 'the first part and the rest', is_loading: false })
    expect((await stored())?.stopped).toBeUndefined()
    expect(root.querySelectorAll('[data-role]')).toHaveLength(0)
    expect(composerText(root)).toBe('typed while it streams')

    root.querySelector<HTMLButtonElement>(`[data-session="${streaming}"] .qvx-chat-session`)!.click()
    await waitFor(() => shownReplies(root).includes('the first part and the rest'))
  })
})

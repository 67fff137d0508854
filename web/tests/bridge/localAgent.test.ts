import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import type { BridgeClient } from '../../src/bridge/client'
import { useLocalAgentConnection } from '../../src/bridge/localAgent'

/** A client whose connection attempts fail until `reachable` is set. */
class StubClient {
  connected = false
  reachable = false
  attempts = 0
  listeners = new Set<(connected: boolean) => void>()

  ensureConnected(): Promise<void> {
    this.attempts++
    if (!this.reachable) return Promise.reject(new Error('连接失败'))
    this.connected = true
    for (const listener of this.listeners) listener(true)
    return Promise.resolve()
  }

  subscribeConnection(listener: (connected: boolean) => void): () => void {
    this.listeners.add(listener)
    listener(this.connected)
    return () => this.listeners.delete(listener)
  }
}

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

function setup(options: { local?: boolean; mobile?: boolean } = {}) {
  const stub = new StubClient()
  const localMode = ref(options.local ?? true)
  const conversation = ref('c1')
  const wait = useLocalAgentConnection({
    localMode,
    conversation,
    client: () => stub as unknown as BridgeClient,
    mobile: options.mobile ?? false,
  })
  return { stub, localMode, conversation, wait }
}

async function flush(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0)
}

describe('ensureLocalAgentConnected', () => {
  it('shows the dialog and retries every second until the client answers', async () => {
    const { stub, wait } = setup()
    await flush()
    expect(stub.attempts).toBe(1)
    const answer = wait.ensureLocalAgentConnected()
    let result: boolean | undefined
    void answer.then((value) => (result = value))
    await flush()
    expect(wait.isClientConnectionVisible.value).toBe(true)
    await vi.advanceTimersByTimeAsync(999)
    expect(stub.attempts).toBe(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(stub.attempts).toBe(3)
    stub.reachable = true
    await vi.advanceTimersByTimeAsync(1_000)
    expect(result).toBe(true)
    expect(wait.isClientConnectionVisible.value).toBe(false)
    expect(wait.isClientConnected.value).toBe(true)
    expect(await wait.ensureLocalAgentConnected()).toBe(true)
    wait.dispose()
  })

  it.each([
    ['outside local mode', { local: false }, true],
    ['on a phone or tablet', { mobile: true }, false],
  ])('answers at once %s', async (_, options, expected) => {
    const { stub, wait } = setup(options)
    expect(await wait.ensureLocalAgentConnected()).toBe(expected)
    await flush()
    expect(wait.isClientConnectionVisible.value).toBe(false)
    expect(stub.attempts).toBe(0)
    wait.dispose()
  })

  it('refuses a second wait while one runs', async () => {
    const { wait } = setup()
    const first = wait.ensureLocalAgentConnected()
    expect(await wait.ensureLocalAgentConnected()).toBe(false)
    wait.cancelLocalAgentConnection()
    expect(await first).toBe(false)
    wait.dispose()
  })

  it.each([
    ['the user cancels', (s: ReturnType<typeof setup>) => s.wait.cancelLocalAgentConnection()],
    ['the conversation changes', (s: ReturnType<typeof setup>) => (s.conversation.value = 'c2')],
    ['local mode ends', (s: ReturnType<typeof setup>) => (s.localMode.value = false)],
    ['the view goes away', (s: ReturnType<typeof setup>) => s.wait.dispose()],
  ])('ends the wait with false when %s', async (_, end) => {
    const state = setup()
    const answer = state.wait.ensureLocalAgentConnected()
    await flush()
    expect(state.wait.isClientConnectionVisible.value).toBe(true)
    end(state)
    await nextTick()
    expect(await answer).toBe(false)
    expect(state.wait.isClientConnectionVisible.value).toBe(false)
    const attempts = state.stub.attempts
    await vi.advanceTimersByTimeAsync(5_000)
    expect(state.stub.attempts).toBe(attempts)
    state.wait.dispose()
  })
})

// The conversation's wait for the desktop client in local execution mode.

import { getCurrentInstance, onDeactivated, onUnmounted, readonly, ref, watch, type Ref, type WatchSource } from 'vue'
import { getBridgeClient, type BridgeClient } from './client'
import { isMobileDevice } from './device'

export const kRetryDelayMs = 1_000

export interface LocalAgentConnectionOptions {
  /** True while the conversation runs tools on this computer. */
  localMode: WatchSource<boolean>
  /** Identifies the open conversation; a change ends a running wait. */
  conversation?: WatchSource<unknown>
  /** The bridge client; the top window's by default. */
  client?: () => BridgeClient
  mobile?: boolean
  retryDelayMs?: number
}

export interface LocalAgentConnection {
  /** Mirrors the client's connection while the conversation is in local mode. */
  isClientConnected: Readonly<Ref<boolean>>
  /** True while a wait shows the connection dialog. */
  isClientConnectionVisible: Readonly<Ref<boolean>>
  /**
   * True when the message may go on: at once outside local mode or when connected; after the
   * client answers otherwise. False on a phone or tablet, while another wait runs, or when the
   * wait is cancelled or overtaken by a change of conversation or mode.
   */
  ensureLocalAgentConnected(): Promise<boolean>
  /** Ends a running wait with false. */
  cancelLocalAgentConnection(): void
  /** Ends the subscription and any wait; called on unmount inside a component. */
  dispose(): void
}

interface Wait {
  resolve(value: boolean): void
  timer: ReturnType<typeof setTimeout> | undefined
  ended: boolean
}

function read<T>(source: WatchSource<T>): T {
  return typeof source === 'function' ? (source as () => T)() : source.value
}

/**
 * Sets up the wait of one conversation view. Inside a component's setup it also ends the wait
 * when the view is deactivated or unmounted.
 */
export function useLocalAgentConnection(options: LocalAgentConnectionOptions): LocalAgentConnection {
  const mobile = options.mobile ?? isMobileDevice()
  const retryDelayMs = options.retryDelayMs ?? kRetryDelayMs
  const clientOf = options.client ?? (() => getBridgeClient())
  const isClientConnected = ref(false)
  const isClientConnectionVisible = ref(false)
  let wait: Wait | undefined
  let unsubscribe: (() => void) | undefined

  const local = () => read(options.localMode) && !mobile

  function endWait(): void {
    const current = wait
    if (!current) return
    wait = undefined
    current.ended = true
    if (current.timer !== undefined) clearTimeout(current.timer)
    isClientConnectionVisible.value = false
    current.resolve(false)
  }

  function follow(active: boolean): void {
    unsubscribe?.()
    unsubscribe = undefined
    if (!active) {
      isClientConnected.value = false
      return
    }
    try {
      const client = clientOf()
      unsubscribe = client.subscribeConnection((connected) => {
        isClientConnected.value = connected
      })
      client.ensureConnected().catch(() => undefined)
    } catch {
      isClientConnected.value = false
    }
  }

  const stopMode = watch(local, (active) => {
    endWait()
    follow(active)
  })
  follow(local())
  const stopConversation = options.conversation ? watch(options.conversation, () => endWait()) : undefined

  function ensureLocalAgentConnected(): Promise<boolean> {
    if (!read(options.localMode)) return Promise.resolve(true)
    if (mobile || wait) return Promise.resolve(false)
    let client: BridgeClient | undefined
    try {
      client = clientOf()
      if (client.connected) return Promise.resolve(true)
    } catch {
      client = undefined
    }
    return new Promise<boolean>((resolve) => {
      const current: Wait = { resolve, timer: undefined, ended: false }
      wait = current
      const attempt = () => {
        current.timer = undefined
        let connection: Promise<void>
        try {
          connection = (client ??= clientOf()).ensureConnected()
        } catch (error) {
          connection = Promise.reject(error)
        }
        connection.then(
          () => {
            if (current.ended) return
            current.ended = true
            wait = undefined
            isClientConnectionVisible.value = false
            resolve(true)
          },
          () => {
            if (current.ended) return
            isClientConnectionVisible.value = true
            current.timer = setTimeout(attempt, retryDelayMs)
          },
        )
      }
      attempt()
    })
  }

  function dispose(): void {
    stopMode()
    stopConversation?.()
    endWait()
    unsubscribe?.()
    unsubscribe = undefined
  }

  if (getCurrentInstance()) {
    onDeactivated(endWait)
    onUnmounted(dispose)
  }

  return {
    isClientConnected: readonly(isClientConnected),
    isClientConnectionVisible: readonly(isClientConnectionVisible),
    ensureLocalAgentConnected,
    cancelLocalAgentConnection: endWait,
    dispose,
  }
}

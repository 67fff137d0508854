// The runtime sessions a client routes events to: who listens to each, whether its window is
// still there, and the close of sessions whose frames went away.

/** A window as far as the sessions look at it; frames of other origins may throw on access. */
export interface OwnerWindow {
  readonly closed?: boolean
  readonly document?: unknown
  readonly frameElement?: { readonly isConnected?: boolean } | null
}

/** The client's own window: the watched document and the runtime registry live there. */
export interface SessionHost extends OwnerWindow {
  __QVX_NODE_RUNTIMES__?: unknown
  MutationObserver?: typeof MutationObserver
}

export type EventListener = (event: unknown) => void
export type DisconnectListener = (error: Error) => void

export interface SessionSubscription {
  owner: OwnerWindow
  document: unknown
  listener: EventListener
  onDisconnect: DisconnectListener
}

/** What the sessions need of the connection. */
export interface SessionLink {
  /** True while a ready connection exists. */
  connected(): boolean
  /** Asks the host to end session `id`; rejects with the call's error. */
  close(id: string): Promise<unknown>
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export class Sessions {
  private readonly subscriptions = new Map<string, SessionSubscription>()
  private readonly closing = new Map<string, Promise<void>>()
  private observer: MutationObserver | undefined

  constructor(
    private readonly host: SessionHost,
    private readonly link: SessionLink,
  ) {}

  /**
   * Routes the events of session `id` to `listener` while `owner` stays active; `onDisconnect`
   * hears of a lost connection. Replaces an earlier subscription of `id`. Returns the
   * unsubscribe, which leaves a later subscription of `id` alone.
   */
  subscribe(id: string, listener: EventListener, onDisconnect: DisconnectListener, owner: OwnerWindow): () => void {
    let document: unknown
    try {
      document = owner.document
    } catch {
      document = undefined
    }
    const subscription: SessionSubscription = { owner, document, listener, onDisconnect }
    this.subscriptions.set(id, subscription)
    this.observe()
    return () => {
      if (this.subscriptions.get(id) === subscription) this.subscriptions.delete(id)
    }
  }

  /** Hands `event` to the subscriber of session `id` when its window is still active. */
  deliver(id: string, event: unknown): void {
    const subscription = this.subscriptions.get(id)
    if (!subscription || !this.isOwnerActive(subscription)) return
    try {
      subscription.listener(event)
    } catch (error) {
      console.error('bridge event listener failed', error)
    }
  }

  /** Tells every subscriber whose window is still active that the ready connection was lost. */
  disconnected(error: Error): void {
    for (const subscription of [...this.subscriptions.values()]) {
      if (!this.isOwnerActive(subscription)) continue
      try {
        subscription.onDisconnect(error)
      } catch (failure) {
        console.error('bridge disconnect listener failed', failure)
      }
    }
  }

  /**
   * Ends session `id` on the host and forgets it. Concurrent closes of one id share one
   * request; while disconnected nothing is sent.
   */
  close(id: string): Promise<void> {
    this.subscriptions.delete(id)
    const inFlight = this.closing.get(id)
    if (inFlight) return inFlight
    if (!this.link.connected()) {
      this.forget(id)
      return Promise.resolve()
    }
    const closing = this.link.close(id).then(
      () => {
        this.closing.delete(id)
        this.forget(id)
      },
      (error: unknown) => {
        this.closing.delete(id)
        this.forget(id)
        throw error
      },
    )
    this.closing.set(id, closing)
    return closing
  }

  /** Removes every entry of the host window's runtime registry that belongs to session `id`. */
  forget(id: string): void {
    let registry: unknown
    try {
      registry = this.host.__QVX_NODE_RUNTIMES__
    } catch {
      return
    }
    // The registry may come from a frame's realm, where `instanceof Map` does not hold.
    if (Object.prototype.toString.call(registry) !== '[object Map]') return
    for (const [key, value] of [...(registry as Map<unknown, unknown>).entries()]) {
      if (isObject(value) && value.session === id) (registry as Map<unknown, unknown>).delete(key)
    }
  }

  /**
   * True while the subscribing window is open, still shows the document it subscribed from, and
   * is either the host window or a frame whose element is still in its document.
   */
  private isOwnerActive(subscription: SessionSubscription): boolean {
    try {
      const owner = subscription.owner
      if (owner.closed === true) return false
      if (owner.document !== subscription.document) return false
      if (owner === this.host) return true
      return owner.frameElement?.isConnected === true
    } catch {
      return false
    }
  }

  /** Starts, once, the watcher that closes the sessions of frames that went away. */
  private observe(): void {
    if (this.observer) return
    let root: Node | null | undefined
    let Observer: typeof MutationObserver | undefined
    try {
      root = (this.host.document as Document | undefined)?.documentElement
      Observer = this.host.MutationObserver ?? globalThis.MutationObserver
    } catch {
      return
    }
    if (!root || !Observer) return
    this.observer = new Observer(() => {
      for (const [id, subscription] of [...this.subscriptions]) {
        if (this.isOwnerActive(subscription)) continue
        this.close(id).catch((error: unknown) => console.error('closing a bridge session failed', error))
      }
    })
    this.observer.observe(root, { childList: true, subtree: true })
  }
}

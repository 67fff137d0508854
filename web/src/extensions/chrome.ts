// Browser control: checking that the user's Chrome answers the host's browser-control session,
// the conversation's wait while it does not, and the Chrome parts of a local chat turn (the
// browser tools added to the built-in server and the approval hint of a browser tool).
import { readonly, ref } from 'vue'
import type { ToolDeclaration } from '../runtime/agentDeclarations'
import { pause } from './discovery'
import { isPlainObject } from './mcpConfig'
import { getBridgeClient } from '../bridge/client'
import { Method, type BridgeCaller } from '../bridge/methods'

export const kBrowserTimeoutMs = 180_000
export const kChromeRetryMs = 1_000

export const kNoPageDiscovery = 'Chrome page discovery is unavailable'
export const kNotConnected = 'Chrome is not connected'

export const kApprovalHint = '使用 Chrome；请先在 chrome://inspect 的 #remote-debugging 开启远程调试，并允许连接请求。'
export const kApprovalHintWindows =
  '使用当前浏览器（Windows 支持 Chrome 与 Edge）；请先在 chrome://inspect 或 edge://inspect 的 #remote-debugging 开启远程调试，并允许连接请求。'

/** The hint of the approval panel for a browser tool. */
export function chromeApprovalHint(windows: boolean): string {
  return windows ? kApprovalHintWindows : kApprovalHint
}

export interface ChromeToolSource {
  browserTools(signal?: AbortSignal): Promise<ToolDeclaration[]>
}

/** The browser tools a local turn adds to the built-in server: none while the switch is off. */
export async function chromeTurnTools(host: ChromeToolSource, chromeEnabled: boolean, signal?: AbortSignal): Promise<ToolDeclaration[]> {
  if (!chromeEnabled) return []
  return host.browserTools(signal)
}

export interface ChromeBridge extends BridgeCaller {
  readonly connected?: boolean
  ensureConnected(): Promise<void>
}

/** One check of Chrome: the session's tools must list list_pages and list_pages must answer. */
export async function probeChrome(bridge: ChromeBridge, session: string, workspace: string, signal: AbortSignal): Promise<void> {
  await bridge.ensureConnected()
  const tools = await bridge.call(Method.browser, { action: 'tools', data: { session, workspace } }, kBrowserTimeoutMs, signal)
  const list = isPlainObject(tools) && Array.isArray(tools.tools) ? tools.tools : []
  if (!list.some((tool) => isPlainObject(tool) && tool.name === 'list_pages')) throw new Error(kNoPageDiscovery)
  const result = await bridge.call(Method.browser, { action: 'call', data: { session, name: 'list_pages', arguments: {} } }, kBrowserTimeoutMs, signal)
  if (!isPlainObject(result) || result.isError === true || !Array.isArray(result.content)) throw new Error(kNotConnected)
}

/** Connects to the desktop client's bridge; at once when connected. Rejects with the bridge's text. */
export async function connectToClient(bridge: ChromeBridge = getBridgeClient()): Promise<void> {
  await bridge.ensureConnected()
}

/**
 * Has the desktop client open Chrome's remote-debugging page. Answers the address the client
 * names for the user to open by hand ('' when it names none); rejects with the bridge's text.
 */
export async function openDebuggingPage(bridge: BridgeCaller = getBridgeClient()): Promise<string> {
  const answer = await bridge.call(Method.chromeOpenDebugging, {})
  return typeof answer?.page === 'string' ? answer.page : ''
}

let verified = false

/** Forgets the check of this page load (tests). */
export function resetChromeVerified(): void {
  verified = false
}

/** The agent's working directory held open on this connection while Chrome is checked. */
export interface OpenWorkspace {
  workspace: string
  close(): Promise<void>
}

export interface ChromeConnectionOptions {
  /** The top window's client by default. */
  bridge?(): ChromeBridge
  /** The conversation's session id. */
  session(): string
  /**
   * Opens the conversation's working directory on the bridge connection: the host starts
   * browser control only inside a directory that a runtime session of the connection holds.
   */
  openWorkspace(signal: AbortSignal): Promise<OpenWorkspace>
  /** Agent view, local execution and the switch on. */
  inEffect(): boolean
  retryMs?: number
}

/** The Chrome check of one conversation view. */
export function useChromeConnection(options: ChromeConnectionOptions) {
  const visible = ref(false)
  const retrying = ref(false)
  let running: AbortController | undefined
  const retryMs = options.retryMs ?? kChromeRetryMs

  async function stop(bridge: ChromeBridge, session: string): Promise<void> {
    await bridge.call(Method.browser, { action: 'stop', data: { session } }).catch(() => undefined)
  }

  async function ensureChromeConnected(force = false): Promise<boolean> {
    if (!force && !options.inEffect()) return true
    if (running) return false
    if (verified) return true
    const controller = new AbortController()
    running = controller
    const signal = controller.signal
    const session = options.session()
    visible.value = true
    retrying.value = false
    let bridge: ChromeBridge | undefined
    let opened: OpenWorkspace | undefined
    try {
      for (;;) {
        if (signal.aborted) break
        try {
          bridge = options.bridge ? options.bridge() : getBridgeClient()
          await bridge.ensureConnected()
          opened ??= await options.openWorkspace(signal)
          await probeChrome(bridge, session, opened.workspace, signal)
          if (signal.aborted) break
          verified = true
          return true
        } catch {
          if (signal.aborted) break
          if (bridge) await stop(bridge, session)
          // A lost connection also loses the directory it held: open it again next time.
          if (opened && bridge?.connected === false) {
            await opened.close().catch(() => undefined)
            opened = undefined
          }
          retrying.value = true
          await pause(retryMs, signal)
        }
      }
      if (bridge) await stop(bridge, session)
      return false
    } finally {
      await opened?.close().catch(() => undefined)
      if (running === controller) {
        running = undefined
        visible.value = false
        retrying.value = false
      }
    }
  }

  /** Ends a running check: the stop is sent and the check answers false. */
  function cancelChromeConnection(): void {
    const controller = running
    if (!controller) return
    running = undefined
    visible.value = false
    retrying.value = false
    controller.abort()
  }

  return {
    ensureChromeConnected,
    cancelChromeConnection,
    isChromeConnectionVisible: readonly(visible),
    isChromeConnectionRetrying: readonly(retrying),
  }
}

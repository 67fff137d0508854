// A page with the top window's bridge client and one conversation's "控制 Chrome" switch, its
// Chrome check and the check's connection dialog, for the end-to-end run.
import { createApp, defineComponent, h, ref } from 'vue'
import { getBridgeClient, installBridgeClient } from '../../../src/bridge/client'
import LocalAgentConnection from '../../../src/chat/screen/LocalAgentConnection.vue'
import AgentChromeControl from '../../../src/extensions/AgentChromeControl.vue'
import { useChromeConnection } from '../../../src/extensions/chrome'
import { callRemoteTool } from '../../../src/extensions/remoteCall'
import { AgentToolHost } from '../../../src/runtime/agentTools'
import { setLanguage } from '../../../src/shared/appSetting'

setLanguage('zh-CN')
installBridgeClient(window)

const state = { checked: false, confirmed: false, methods: [] as string[] }

function mount(session: string): void {
  const Conversation = defineComponent({
    setup() {
      const checked = ref(false)
      const confirmed = ref(false)
      const chrome = useChromeConnection({
        bridge: () => getBridgeClient(),
        session: () => session,
        openWorkspace: async () => {
          const host = await AgentToolHost.open(session, { mobile: false })
          return { workspace: host.workspace, close: () => host.close() }
        },
        inEffect: () => checked.value,
      })
      const change = (value: boolean, accepted: boolean) => {
        checked.value = value
        confirmed.value = accepted
        state.checked = value
        state.confirmed = accepted
      }
      return () => [
        h(AgentChromeControl, {
          checked: checked.value,
          confirmed: confirmed.value,
          windows: false,
          ensureWorkspace: async () => true,
          connect: () => chrome.ensureChromeConnected(true),
          onChange: change,
        }),
        chrome.isChromeConnectionVisible.value
          ? h(LocalAgentConnection, { chrome: true, retrying: chrome.isChromeConnectionRetrying.value, onCancel: () => chrome.cancelChromeConnection() })
          : null,
      ]
    },
  })
  createApp(Conversation).mount('#app')
}

// The bridge methods the page sends, in order.
const send = WebSocket.prototype.send
WebSocket.prototype.send = function (data: string | ArrayBufferLike | Blob | ArrayBufferView) {
  try {
    const message = JSON.parse(String(data)) as { method?: string; params?: { action?: string } }
    if (message.method) state.methods.push(message.method === 'browser' ? `browser:${message.params?.action}` : message.method)
  } catch {
    // not a request
  }
  return send.call(this, data)
}

Object.assign(window, {
  __e2e: {
    mount,
    state: () => ({ ...state, methods: [...state.methods] }),
    select: (session: string, directory: string) => getBridgeClient().call('agent_workspace_select', { session, directory }),
    /** A remote tool call as the relay makes it; answers the result or the error text and the waiting marks. */
    async callRemote(url: string, name: string, args: Record<string, unknown>) {
      const waiting: boolean[] = []
      try {
        const result = await callRemoteTool({ url, auth_type: 'none' }, { name, arguments: args }, crypto.randomUUID(), new AbortController().signal, {
          bridge: () => getBridgeClient(),
          mobile: false,
          onWaiting: (value) => waiting.push(value),
        })
        return { result, waiting, connected: getBridgeClient().connected }
      } catch (error) {
        return { error: (error as Error).message ?? String(error), waiting }
      }
    },
  },
})

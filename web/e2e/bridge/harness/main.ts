// A page that holds the bridge client of its window and the conversation's wait for the
// desktop client, as the chat view uses them. It records the frames of its WebSockets so the
// end-to-end run can check the hello and the keep-alive.
import { createApp, defineComponent, h, ref } from 'vue'
import { BridgeClient, type BridgeHost, type WebSocketFactory } from '../../../src/bridge/client'
import { useLocalAgentConnection } from '../../../src/bridge/localAgent'
import LocalAgentConnection from '../../../src/chat/screen/LocalAgentConnection.vue'
import { setLanguage } from '../../../src/shared/appSetting'

interface FrameLog {
  sockets: number
  sent: string[]
  received: string[]
}

const log: FrameLog = { sockets: 0, sent: [], received: [] }

class RecordingWebSocket extends WebSocket {
  constructor(url: string) {
    super(url)
    log.sockets += 1
    this.addEventListener('message', (event) => log.received.push(String(event.data)))
  }

  override send(data: string): void {
    log.sent.push(data)
    super.send(data)
  }
}

setLanguage('zh-CN')
const heartbeat = Number(new URLSearchParams(location.search).get('heartbeat') ?? '')
const host = window as unknown as Window & BridgeHost
const client = new BridgeClient(host, {
  WebSocket: RecordingWebSocket as unknown as WebSocketFactory,
  ...(heartbeat > 0 ? { heartbeatMs: heartbeat } : {}),
})
host.__QVX_BRIDGE_CLIENT__ = client

const results: boolean[] = []

const Harness = defineComponent(() => {
  const wait = useLocalAgentConnection({ localMode: ref(true), conversation: ref('e2e'), mobile: false })
  Object.assign(window, {
    __e2e: {
      log,
      results,
      connected: () => client.connected,
      call: (method: string, params?: unknown) => client.call(method, params),
      send: () => {
        void wait.ensureLocalAgentConnected().then((ready) => results.push(ready))
      },
    },
  })
  return () =>
    h('main', [
      h('p', { id: 'state' }, wait.isClientConnected.value ? 'connected' : 'disconnected'),
      wait.isClientConnectionVisible.value ? h(LocalAgentConnection, { onCancel: () => wait.cancelLocalAgentConnection() }) : null,
    ])
})

createApp(Harness).mount('#app')

// A page that holds the top window's bridge client, as the page's start-up installs it, and
// drives the agent's folder picker and local tools for the end-to-end run.
import { createApp, h } from 'vue'
import { getBridgeClient, installBridgeClient } from '../../../src/bridge/client'
import { AgentToolHost } from '../../../src/runtime/agentTools'
import { setLanguage } from '../../../src/shared/appSetting'
import AgentDirectoryPicker from '../../../src/workspace/AgentDirectoryPicker.vue'
import { errorMessage } from '../../../src/components/messages'

setLanguage('zh-CN')
installBridgeClient(window)

let tools: AgentToolHost | undefined

function host(): AgentToolHost {
  if (!tools) throw new Error('the tools are not open')
  return tools
}

async function settled<T>(work: () => Promise<T>): Promise<{ value?: T; error?: string }> {
  try {
    return { value: await work() }
  } catch (error) {
    return { error: errorMessage(error) }
  }
}

Object.assign(window, {
  __e2e: {
    /** Opens the picker; answers the folder it finished with (null when cancelled). */
    pick(initialDirectory: string): Promise<string | null> {
      return new Promise((resolve) => {
        const root = document.createElement('div')
        document.getElementById('app')!.append(root)
        const app = createApp({
          render: () =>
            h(AgentDirectoryPicker, {
              initialDirectory,
              onFinish: (folder: string | null) => {
                app.unmount()
                root.remove()
                resolve(folder)
              },
            }),
        })
        app.mount(root)
      })
    },
    select(session: string, directory: string) {
      return settled(() => getBridgeClient().call('agent_workspace_select', { session, directory }))
    },
    async open(session: string) {
      const opened = await settled(() => AgentToolHost.open(session, { mobile: false }))
      if (opened.value) tools = opened.value
      return opened.error ? { error: opened.error } : { workspace: host().workspace, environment: host().environment }
    },
    execute(name: string, args: Record<string, unknown>, approvedPath?: string) {
      return settled(() => host().execute(name, args, undefined, approvedPath))
    },
    target(path: string) {
      return settled(async () => (await host().externalFileChangeTarget(path)) ?? null)
    },
    systemMessage(chrome: boolean) {
      return settled(() => host().systemMessage(chrome))
    },
    bashTool() {
      return host().bashTool
    },
    browserTools() {
      return settled(async () => (await host().browserTools()).map((tool) => tool.name))
    },
    isBrowserTool(name: string) {
      return host().isBrowserTool(name)
    },
    close() {
      return settled(() => host().close())
    },
  },
})

// A page that holds the top window's bridge client, boots a project through ProjectRuntime and
// mounts the workspace's terminal panel and preview over it, with artifact cards beside it,
// for the end-to-end run.
import { createApp, h, reactive, shallowRef } from 'vue'
import { installBridgeClient } from '../../../src/bridge/client'
import { ProjectRuntime } from '../../../src/runtime'
import { languageSetting } from '../../../src/settings/appSetting'
import ArtifactCard from '../../../src/workspace/artifacts/ArtifactCard.vue'
import { codePanel, fileLinkDecision } from '../../../src/workspace/artifacts/codePanel'
import type { WorkspaceApi } from '../../../src/workspace/artifacts/workspaceApi'
import ProjectDevPanel from '../../../src/workspace/terminals/ProjectDevPanel.vue'

languageSetting.value = 'zh-CN'
installBridgeClient(window)

function message(error: unknown): string {
  return (error as { message?: string } | null)?.message ?? String(error)
}

const runtime = shallowRef<ProjectRuntime | undefined>()
let api: WorkspaceApi | undefined
let panel: ReturnType<typeof createApp> | undefined
const card = reactive({ content: '', complete: false, shown: false })

Object.assign(window, {
  __e2e: {
    async boot(project: string, title: string) {
      try {
        runtime.value = await ProjectRuntime.boot(project, title)
        return { session: runtime.value.session }
      } catch (error) {
        return { error: message(error) }
      }
    },
    mountPanel(project: string) {
      panel = createApp({
        render: () =>
          h(ProjectDevPanel, {
            project,
            runtime: runtime.value,
            onReady: (given: WorkspaceApi) => (api = given),
          }),
      })
      panel.mount('#panel')
    },
    unmountPanel() {
      panel?.unmount()
      panel = undefined
      api = undefined
    },
    async write(path: string, content: string) {
      try {
        return { value: await api!.writeFile(path, content) }
      } catch (error) {
        return { error: message(error) }
      }
    },
    /** Shows an artifact card of `artifactId` in the chat session `session` with `content` so far. */
    card(session: string, artifactId: string, content: string, complete: boolean) {
      card.content = content
      card.complete = complete
      if (card.shown) return
      card.shown = true
      createApp({
        render: () => h(ArtifactCard, { content: card.content, complete: card.complete, artifactId, title: 'Demo', sessionId: session, contextId: 'ctx' }),
      }).mount('#cards')
    },
    panelRequest: () => JSON.parse(JSON.stringify(codePanel)),
    link: (href: string, directory: string) => fileLinkDecision(href, { mobile: false, agentSession: 's1', agentMode: 'local', directory }),
    async readAt(path: string) {
      return (await api!.readFile(path)).content
    },
  },
})

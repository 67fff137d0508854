// A page that holds the top window's bridge client and mounts a project's workspace panel (as
// the chat embeds it: files, terminals, preview) with artifact cards beside it, for the
// end-to-end run.
import { createApp, h, reactive } from 'vue'
import { installBridgeClient } from '../../../src/bridge/client'
import { setLanguage } from '../../../src/shared/appSetting'
import ArtifactCard from '../../../src/workspace/artifacts/ArtifactCard.vue'
import { codePanel, fileLinkDecision, panelLoaded, panelUnmounted } from '../../../src/workspace/artifacts/codePanel'
import type { WorkspaceApi } from '../../../src/workspace/api'
import WorkspacePanel from '../../../src/workspace/WorkspacePanel.vue'
import { errorMessage } from '../../../src/components/messages'

setLanguage('zh-CN')
installBridgeClient(window)

let api: WorkspaceApi | undefined
let panel: ReturnType<typeof createApp> | undefined
const card = reactive({ content: '', complete: false, shown: false })
const target = reactive<{ file?: string; line?: number }>({})

Object.assign(window, {
  __e2e: {
    /** Mounts the workspace panel of `project` as the chat embeds it. */
    mountPanel(project: string, title: string) {
      panel = createApp({
        render: () =>
          h(WorkspacePanel, {
            embedded: true,
            pname: project,
            title,
            file: target.file,
            line: target.line,
            onReady: (given: WorkspaceApi) => {
              api = given
              panelLoaded(project, given)
            },
          }),
      })
      panel.mount('#panel')
    },
    unmountPanel(project: string) {
      panelUnmounted(project)
      panel?.unmount()
      panel = undefined
      api = undefined
    },
    async write(path: string, content: string) {
      try {
        return { value: await api!.writeFile(path, content) }
      } catch (error) {
        return { error: errorMessage(error) }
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
    /** Asks the mounted panel for `file` at `line`, as a chat's file link does. */
    openAt(file: string, line: number) {
      target.file = file
      target.line = line
    },
    panelRequest: () => JSON.parse(JSON.stringify(codePanel)),
    link: (href: string, directory: string) => fileLinkDecision(href, { mobile: false, agentSession: 's1', agentMode: 'local', directory }),
    async readAt(path: string) {
      return (await api!.readFile(path)).content
    },
  },
})

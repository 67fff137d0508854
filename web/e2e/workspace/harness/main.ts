// A page that holds the top window's bridge client, as the page's start-up installs it, and
// shows one project's workspace panel for the end-to-end run.
import { createApp, h, ref } from 'vue'
import { installBridgeClient } from '../../../src/bridge/client'
import { setLanguage } from '../../../src/shared/appSetting'
import ToastHost from '../../../src/components/ToastHost.vue'
import CodeBody from '../../../src/workspace/CodeBody.vue'
import { ProjectContainer } from '../../../src/workspace/container'
import { ProjectTabs } from '../../../src/workspace/tabs'
import { sharedFileCache } from '../../../src/workspace/fileCache'

setLanguage('zh-CN')
installBridgeClient(window)

const params = new URLSearchParams(location.search)
const project = params.get('project') ?? 'project'
const title = params.get('title') ?? 'Demo'
const shown = ref(true)

// With "writeAtReady": a file written into the folder through the project's runtime the moment
// its first start reports ready, as another program may write it then; the watch must see it.
const writeAtReady = params.get('writeAtReady')
if (writeAtReady) {
  const container = ProjectContainer.obtain(project, title)
  const off = container.on('state', (state) => {
    if (state !== 'ready') return
    off()
    container.webContainer?.fs.writeFile(`/workspace/${writeAtReady}`, 'written at ready').catch((error: unknown) => console.error('writing at ready failed', error))
  })
}

createApp({
  render: () => [h(ToastHost), shown.value ? h(CodeBody, { pname: project, title, embedded: true }) : null],
}).mount('#app')

Object.assign(window, {
  __ws: {
    state: () => ProjectContainer.containers.get(project)?.runtimeState,
    error: () => ProjectContainer.containers.get(project)?.runtimeError,
    unsynced: () => ProjectContainer.containers.get(project)?.unsynced.list() ?? [],
    tabs: () => ProjectTabs.contentTabs.get(project)?.tabs.map((tab) => ({ path: tab.path, content: tab.content, modified: tab.modified })) ?? [],
    async cacheKind() {
      return (await sharedFileCache()).kind
    },
    async listing() {
      return (await sharedFileCache()).listing(`/${project}`)
    },
    async cached(path: string) {
      return (await sharedFileCache()).readTextFile(`/${project}${path}`).catch(() => null)
    },
  },
})

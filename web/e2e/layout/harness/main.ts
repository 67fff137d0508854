// The page's own application (App, router, store), started as the page starts it, with two
// handles for the layout run: open the chat's workspace panel and show a notice.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from '../../../src/App.vue'
import { showToast } from '../../../src/components/toast'
import { router } from '../../../src/router'
import { setLanguage } from '../../../src/shared/appSetting'
import { startPage } from '../../../src/startPage'
import { closeCodePanel, openCodePanel, type PanelRequest } from '../../../src/workspace/artifacts/codePanel'

setLanguage('zh-CN')
startPage(() => {
  createApp(App).use(createPinia()).use(router).mount('#app')
})

Object.assign(window, {
  __layout: {
    open: (request: PanelRequest) => openCodePanel(request),
    close: () => closeCodePanel(),
    toast: (text: string) => showToast(text, 'success', 0),
  },
})

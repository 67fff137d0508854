import './english'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { skillServerInstaller } from './extensions/resources'
import { setSkillServerInstaller } from './extensions/skills/environment'
import { isDesktop, isTopWindow } from './host/detect'
import { followDocumentLanguage } from './i18n'
import { reportPageShown } from './host/pageShown'
import { router } from './router'
import { listenForLocalEnvironment } from './settings/tabs'
import { startPage } from './startPage'

followDocumentLanguage(document.documentElement)
listenForLocalEnvironment(router)

startPage(() => {
  createApp(App).use(createPinia()).use(router).mount('#app')
  setSkillServerInstaller(skillServerInstaller())
  if (isDesktop && isTopWindow()) void reportPageShown(router.isReady())
})

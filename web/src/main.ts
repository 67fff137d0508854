import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { setupDesktopMode } from './host/setup'
import App from './App.vue'
import { router } from './router'

setupDesktopMode()

createApp(App).use(createPinia()).use(router).mount('#app')
window.postMessage({ payload: 'removeLoading' }, '*')

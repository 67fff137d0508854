// The tabs of the settings page that belong to the application (desktop host only), the search
// over their words, and the way into the local environment tab.

import type { Router } from 'vue-router'

export interface SettingsTab {
  key: string
  title: string
  group: string
  /** Words the settings search finds the tab by, besides its title. */
  words: string
  desktopOnly: boolean
}

export const kLocalEnvironmentTab = 'local-environment'
export const kOpenLocalEnvironmentEvent = 'app:local-environment'

export const kSettingsTabs: readonly SettingsTab[] = [
  { key: 'storage', title: '存储', group: '应用设置', words: '项目 保存 路径 文件夹 存储', desktopOnly: true },
  {
    key: kLocalEnvironmentTab,
    title: '本地环境',
    group: '应用设置',
    words: 'Node.js Python npm pip uv MCP 环境 安装 下载源 路径',
    desktopOnly: true,
  },
  { key: 'local-service', title: '本地服务', group: '应用设置', words: '本地项目服务 bridge 127.0.0.1 重试 启动', desktopOnly: true },
]

/** The tabs that exist where the page runs. */
export function availableTabs(desktop: boolean): SettingsTab[] {
  return kSettingsTabs.filter((tab) => desktop || !tab.desktopOnly)
}

/** The tabs a search text finds: every white-space separated term in the title or the words, ignoring case. */
export function searchTabs(tabs: readonly SettingsTab[], text: string, translate: (text: string) => string = (t) => t): SettingsTab[] {
  const terms = text.toLowerCase().split(/\s+/).filter((term) => term !== '')
  if (terms.length === 0) return [...tabs]
  return tabs.filter((tab) => {
    const haystack = `${tab.title} ${translate(tab.title)} ${tab.words}`.toLowerCase()
    return terms.every((term) => haystack.includes(term))
  })
}

/** The tab of a "tab" query value when it names an existing one, else the first. */
export function chosenTab(tabs: readonly SettingsTab[], query: unknown): SettingsTab | undefined {
  return tabs.find((tab) => tab.key === query) ?? tabs[0]
}

/** Shows the local environment tab of the settings. */
export function openLocalEnvironment(router: Pick<Router, 'push'>): Promise<unknown> {
  return router.push({ path: '/settings', query: { tab: kLocalEnvironmentTab } })
}

/**
 * Listens to the host's "app:local-environment" event on `target` for the life of the page; the
 * host dispatches it when something asks to show the local environment screen.
 */
export function listenForLocalEnvironment(router: Pick<Router, 'push'>, target: Pick<Window, 'addEventListener'> = window): void {
  target.addEventListener(kOpenLocalEnvironmentEvent, () => {
    openLocalEnvironment(router).catch((error: unknown) => console.error('local environment:', error))
  })
}

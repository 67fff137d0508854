import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'chat', component: () => import('./chat/screen/ChatView.vue'), meta: { title: '对话' } },
  { path: '/settings', name: 'settings', component: () => import('./settings/SettingsView.vue'), meta: { title: '设置' } },
  { path: '/codebody', name: 'CodeBody', component: () => import('./workspace/WorkspacePanel.vue'), meta: { title: '代码编辑器' } },
  { path: '/api', name: 'API Start', component: () => import('./settings/ApiConsoleView.vue'), meta: { title: 'API 控制台' } },
  { path: '/mcp', name: 'mcp', component: () => import('./extensions/McpView.vue'), meta: { title: 'MCP 服务' } },
  { path: '/mcp/editor', component: () => import('./extensions/McpEditor.vue'), meta: { title: 'MCP 服务', menuEntry: '/mcp' } },
  // Reached by a share link only: no entry of its own in the menu.
  { path: '/skills/link', name: 'skill-link', component: () => import('./extensions/skills/SkillLinkView.vue'), meta: { title: '技能', menu: false, menuEntry: '/skills' } },
  { path: '/skills', name: 'skills', component: () => import('./extensions/skills/SkillsView.vue'), meta: { title: '技能' } },
  { path: '/:rest(.*)*', redirect: '/' },
]

/** The routes the left menu lists: named ones, without those reached only by a link. */
export const menuRoutes: RouteRecordRaw[] = routes.filter((route) => route.name !== undefined && route.meta?.menu !== false)

/**
 * The path of the menu entry that stands for the route at `path`: its own, or the entry its
 * meta names (a route of its own below an entry, such as the MCP editor below "MCP 服务").
 */
export function menuEntryOf(path: string, meta: Record<string | number | symbol, unknown>): string {
  return typeof meta.menuEntry === 'string' ? meta.menuEntry : path
}

export const router = createRouter({ history: createWebHashHistory(), routes })

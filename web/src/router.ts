import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'chat', component: () => import('./views/ChatView.vue'), meta: { title: '对话' } },
  { path: '/settings', name: 'settings', component: () => import('./views/SettingsView.vue'), meta: { title: '设置' } },
  { path: '/codebody', name: 'CodeBody', component: () => import('./workspace/WorkspacePanel.vue'), meta: { title: '代码编辑器' } },
  { path: '/api', name: 'API Start', component: () => import('./settings/ApiConsoleView.vue'), meta: { title: 'API 控制台' } },
  { path: '/mcp', name: 'mcp', component: () => import('./extensions/McpView.vue'), meta: { title: 'MCP服务' } },
  { path: '/mcp/editor', component: () => import('./extensions/McpEditor.vue'), meta: { title: 'MCP服务' } },
  // Reached by a share link only: no entry of its own in the menu.
  { path: '/skills/link', name: 'skill-link', component: () => import('./extensions/skills/SkillLinkView.vue'), meta: { title: '技能', menu: false } },
  { path: '/skills', name: 'skills', component: () => import('./extensions/skills/SkillsView.vue'), meta: { title: '技能' } },
  { path: '/:rest(.*)*', redirect: '/' },
]

/** The routes the left menu lists: named ones, without those reached only by a link. */
export const menuRoutes: RouteRecordRaw[] = routes.filter((route) => route.name !== undefined && route.meta?.menu !== false)

export const router = createRouter({ history: createWebHashHistory(), routes })

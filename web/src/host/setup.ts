import axios, { type AxiosInstance, type CreateAxiosDefaults } from 'axios'
import { pluginAdapter } from './adapter'
import { installContextMenu } from './contextMenu'
import { isDesktop, isTopWindow } from './detect'
import { installFetchRouting } from './http'
import { reportInterfaceLanguage } from './language'
import { installExternalLinks } from './links'
import { setupMediaPermissions } from './media'
import { installTitleBar } from './titleBar'

/**
 * An API client of the page: in desktop mode it sends through the host's HTTP client.
 * `uploads` keeps the web view's own networking so that upload progress events work.
 */
export function createApiClient(defaults: CreateAxiosDefaults = {}, options: { uploads?: boolean } = {}): AxiosInstance {
  // Named explicitly: in desktop mode the library's default adapter is the plug-in's.
  if (options.uploads) return axios.create({ ...defaults, adapter: 'xhr' })
  if (!isDesktop) return axios.create(defaults)
  return axios.create({ ...defaults, adapter: pluginAdapter })
}

/**
 * Switches the page into desktop mode. Runs once, while the main script loads, in this order:
 * the HTTP adapter, the media permission wrapper (not on macOS), the context menu, the fetch
 * routing, external links, then in the top window only the macOS class, the title bars and the
 * language report.
 */
export function setupDesktopMode(): void {
  if (!isDesktop) return
  axios.defaults.adapter = pluginAdapter
  setupMediaPermissions()
  installContextMenu()
  installFetchRouting()
  installExternalLinks()
  if (!isTopWindow()) return
  if (/Mac/.test(globalThis.navigator?.platform ?? '')) document.documentElement.classList.add('desktop-mac')
  installTitleBar()
  reportInterfaceLanguage()
}

import { installBridgeClient } from './bridge/client'
import { setupDesktopMode } from './host/setup'

/**
 * The page's start-up, in order: desktop mode, this window's bridge client when it is its own top
 * window (frames then always find it), the application (`mount`), and the loading screen's end.
 */
export function startPage(mount: () => void, self: Window = window): void {
  setupDesktopMode()
  installBridgeClient(self)
  mount()
  self.postMessage({ payload: 'removeLoading' }, '*')
}

// One mounted Vue app per test, in a jsdom document: the set-up shared by the suites of the
// page's components.
import { afterEach } from 'vitest'
import { createApp, nextTick, type App, type Component } from 'vue'
import { useChineseTexts } from './language'

let mounted: App | undefined

/**
 * Mounts `component` with `props` in a new element appended to the body and answers that
 * element. `prepare` sees the app before it mounts (to install a router, say). The app stays
 * mounted until unmountApp(), which useMountedApp() calls after each test.
 */
export function mountApp(component: Component, props?: Record<string, unknown> | null, prepare?: (app: App) => void): HTMLElement {
  const root = document.createElement('div')
  document.body.append(root)
  mounted = createApp(component, props)
  prepare?.(mounted)
  mounted.mount(root)
  return root
}

export function unmountApp(): void {
  mounted?.unmount()
  mounted = undefined
}

/** `rounds` times: one tick of Vue, then one turn of the event loop. */
export async function flush(rounds: number): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await nextTick()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
}

/**
 * Hooks of a suite of mounted components: the page in Chinese for the whole file, and after
 * each test the app unmounted, `cleanup` run and the body emptied.
 */
export function useMountedApp(cleanup?: () => void): void {
  useChineseTexts()
  afterEach(() => {
    unmountApp()
    cleanup?.()
    document.body.replaceChildren()
  })
}

import { DesktopCall } from './desktopCalls'
import { desktopCall } from './ipc'

/**
 * Tells the host that the page's first view is on screen: once `ready` has settled (the first
 * route resolved, its component loaded) and the view has rendered. The note the host shows
 * above a page it reloaded counts its time from this call. A failure is only logged.
 */
export async function reportPageShown(ready: Promise<unknown>): Promise<void> {
  await ready.catch(() => undefined)
  // The view renders in the microtasks after the navigation; a task later it is in the document.
  await new Promise<void>((resolve) => setTimeout(resolve, 0))
  try {
    await desktopCall(DesktopCall.pageShown)
  } catch (error: unknown) {
    console.error('pageShown:', error)
  }
}

interface NavigatorLike {
  userAgent?: string
  platform?: string
  maxTouchPoints?: number
}

function currentNavigator(): NavigatorLike {
  return (globalThis.navigator as NavigatorLike | undefined) ?? {}
}

/** True on a phone or tablet, where local execution is not offered. */
export function isMobileDevice(nav: NavigatorLike = currentNavigator()): boolean {
  if (/Android|iPhone|iPad|iPod|QVX_iOS_Client_WK/i.test(nav.userAgent ?? '')) return true
  return nav.platform === 'MacIntel' && (nav.maxTouchPoints ?? 0) > 1
}

/** True when the page runs on Windows. */
export function isWindows(nav: NavigatorLike = currentNavigator()): boolean {
  return /Win/i.test(nav.platform ?? '') || /Windows/i.test(nav.userAgent ?? '')
}

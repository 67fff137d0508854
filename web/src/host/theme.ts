// The window theme: the page resolves "system" itself and tells the host "dark" or "light".
import { readonly, ref, watch, type Ref } from 'vue'
import { readAppSetting, writeStyle, type ThemeSetting } from '../shared/appSetting'

function storedTheme(): ThemeSetting {
  const theme = readAppSetting().data?.style?.theme
  return theme === 'dark' || theme === 'light' ? theme : 'system'
}

const theme: Ref<ThemeSetting> = ref(storedTheme())

/** The user's theme choice, reactive and read-only; `setThemeSetting` changes it. */
export const themeSetting: Readonly<Ref<ThemeSetting>> = readonly(theme)

/** Changes the theme choice and stores it. */
export function setThemeSetting(value: ThemeSetting): void {
  theme.value = value
  writeStyle({ theme: value })
}

/** Whether the page is dark for a setting and the web view's colour-scheme preference. */
export function isDarkTheme(setting: ThemeSetting, prefersDark: boolean): boolean {
  return setting === 'dark' || (setting === 'system' && prefersDark)
}

export interface ThemeTargets {
  root: Element
  media?: MediaQueryList
  setTheme: (theme: 'dark' | 'light') => unknown
}

/**
 * Applies the theme at once and on every change of the dark state (the setting, or the system
 * preference while the setting is "system"): the class "dark" on the html element and the
 * host's window theme. Answers the function that stops following.
 */
export function followTheme(targets: ThemeTargets): () => void {
  const prefersDark = ref(targets.media?.matches ?? false)
  const onMedia = (event: MediaQueryListEvent) => {
    prefersDark.value = event.matches
  }
  targets.media?.addEventListener?.('change', onMedia)
  const stop = watch(
    () => isDarkTheme(themeSetting.value, prefersDark.value),
    (dark) => {
      targets.root.classList.toggle('dark', dark)
      Promise.resolve(targets.setTheme(dark ? 'dark' : 'light')).catch((error: unknown) => console.error('theme:', error))
    },
    { immediate: true, flush: 'sync' },
  )
  return () => {
    stop()
    targets.media?.removeEventListener?.('change', onMedia)
  }
}

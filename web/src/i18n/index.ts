import { computed, type ComputedRef } from 'vue'
import { languageSetting, type LanguageSetting } from '../settings/appSetting'
import { english } from './en'

export type InterfaceLanguage = 'zh-CN' | 'en-US'

/** The interface language for a setting and the web view's language tag. */
export function resolveLanguage(setting: LanguageSetting | undefined, systemLanguage: string): InterfaceLanguage {
  if (setting === 'zh-CN' || setting === 'en-US') return setting
  return systemLanguage.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US'
}

function systemLanguage(): string {
  return globalThis.navigator?.language ?? ''
}

/** The page's interface language, following the setting. */
export const interfaceLanguage: ComputedRef<InterfaceLanguage> = computed(() =>
  resolveLanguage(languageSetting.value, systemLanguage()),
)

/** Fills {name} placeholders from `values`; unknown names stay as written. */
export function fill(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole))
}

/** Translates a page text, written in Chinese, into the interface language. */
export function translate(text: string, values?: Record<string, unknown>, language = interfaceLanguage.value): string {
  const shown = language === 'en-US' ? (english[text] ?? text) : text
  return fill(shown, values)
}

export const t = translate

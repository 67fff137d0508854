import { computed, watch, type ComputedRef } from 'vue'
import { languageSetting, type LanguageSetting } from '../shared/appSetting'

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

/** The document's language tag (`<html lang>`) for an interface language. */
export function documentLanguage(language: InterfaceLanguage): string {
  return language === 'en-US' ? 'en' : 'zh-cmn-Hans'
}

/**
 * Keeps `root`'s lang attribute on the interface language, so screen readers and the font
 * fallback read the texts in the language they are shown in. Answers the stop.
 */
export function followDocumentLanguage(root: HTMLElement): () => void {
  return watch(interfaceLanguage, (language) => (root.lang = documentLanguage(language)), { immediate: true, flush: 'sync' })
}

/** Fills {name} placeholders from `values`; unknown names stay as written. */
export function fill(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole))
}

interface Entry {
  english: string
  /** The features that registered it, in order. */
  owners: string[]
}

// English entries of the page's texts, keyed by the Chinese text. Every feature registers its
// own table when its table module loads; this module imports no feature.
const entries = new Map<string, Entry>()

/**
 * Registers a feature's English entries. A text registered again with the same English is
 * kept (and the second owner noted); with another English it throws, naming both owners, and
 * nothing of the table is registered.
 */
export function registerEnglish(owner: string, table: Readonly<Record<string, string>>): void {
  for (const [text, english] of Object.entries(table)) {
    const entry = entries.get(text)
    if (entry !== undefined && entry.english !== english) {
      throw new Error(`English of "${text}" registered twice with different values: by ${entry.owners.join(', ')} and by ${owner}`)
    }
  }
  for (const [text, english] of Object.entries(table)) {
    const entry = entries.get(text)
    if (entry === undefined) entries.set(text, { english, owners: [owner] })
    else if (!entry.owners.includes(owner)) entry.owners.push(owner)
  }
}

// English entries for a {count} of one ("1 tool", where the entry reads "{count} tools"), keyed
// like the entries above.
const singulars = new Map<string, Entry>()

/**
 * Registers a feature's English entries for texts whose {count} is 1; the same rules as
 * registerEnglish. Chinese needs no such form.
 */
export function registerEnglishSingular(owner: string, table: Readonly<Record<string, string>>): void {
  for (const [text, english] of Object.entries(table)) {
    const entry = singulars.get(text)
    if (entry !== undefined && entry.english !== english) {
      throw new Error(`English singular of "${text}" registered twice with different values: by ${entry.owners.join(', ')} and by ${owner}`)
    }
  }
  for (const [text, english] of Object.entries(table)) {
    const entry = singulars.get(text)
    if (entry === undefined) singulars.set(text, { english, owners: [owner] })
    else if (!entry.owners.includes(owner)) entry.owners.push(owner)
  }
}

/** The English entry of a text, or undefined when no feature registered one. */
export function englishOf(text: string): string | undefined {
  return entries.get(text)?.english
}

/** Every registered text with its English and the features that registered it. */
export function registeredEnglish(): ReadonlyMap<string, Readonly<Entry>> {
  return entries
}

/**
 * Translates a page text, written in Chinese, into the interface language. In English a text
 * whose values hold a count of 1 takes its singular entry when it has one.
 */
export function translate(text: string, values?: Record<string, unknown>, language = interfaceLanguage.value): string {
  const singular = values?.count === 1 ? singulars.get(text)?.english : undefined
  const shown = language === 'en-US' ? (singular ?? entries.get(text)?.english ?? text) : text
  return fill(shown, values)
}

/** The same function under the short name the templates use. */
export const t = translate

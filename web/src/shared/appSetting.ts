import { readonly, ref, type Ref } from 'vue'

/** Local-storage key of the page's settings record {data, expire}. */
export const kAppSettingKey = 'app_setting'

export type ThemeSetting = 'dark' | 'light' | 'system'
export type LanguageSetting = 'zh-CN' | 'en-US' | 'system'

export interface AppSettingData {
  style?: { theme?: ThemeSetting; language?: LanguageSetting; [key: string]: unknown }
  [key: string]: unknown
}

interface AppSettingRecord {
  data?: AppSettingData
  expire?: unknown
  [key: string]: unknown
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The stored record; text that is not a JSON object reads as {}. */
export function readAppSetting(): AppSettingRecord {
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(kAppSettingKey) ?? '{}')
    return isObject(parsed) ? (parsed as AppSettingRecord) : {}
  } catch {
    return {}
  }
}

/** Merges `style` into data.style, keeping every other key of the record. */
export function writeStyle(style: Partial<NonNullable<AppSettingData['style']>>): void {
  const record = readAppSetting()
  const data = isObject(record.data) ? record.data : {}
  const current = isObject(data.style) ? data.style : {}
  record.data = { ...data, style: { ...current, ...style } }
  try {
    storage()?.setItem(kAppSettingKey, JSON.stringify(record))
  } catch {
    // Storage full or unavailable: the setting lasts for this page load only.
  }
}

function storedLanguage(): LanguageSetting {
  const language = readAppSetting().data?.style?.language
  return language === 'zh-CN' || language === 'en-US' ? language : 'system'
}

const chosenLanguage: Ref<LanguageSetting> = ref(storedLanguage())

/**
 * The user's language choice, reactive and read-only; "system" follows the web view's language.
 * `setLanguage` changes it.
 */
export const languageSetting: Readonly<Ref<LanguageSetting>> = readonly(chosenLanguage)

/** Changes the language choice and stores it. */
export function setLanguage(language: LanguageSetting): void {
  chosenLanguage.value = language
  writeStyle({ language: language === 'system' ? undefined : language })
}

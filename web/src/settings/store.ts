import { defineStore } from 'pinia'
import { computed } from 'vue'
import { interfaceLanguage } from '../i18n'
import { languageSetting, setLanguage, type LanguageSetting } from '../shared/appSetting'

export const useSettingsStore = defineStore('settings', () => {
  const language = computed(() => languageSetting.value)
  const effectiveLanguage = computed(() => interfaceLanguage.value)
  function chooseLanguage(value: LanguageSetting): void {
    setLanguage(value)
  }
  return { language, effectiveLanguage, chooseLanguage }
})

import { watch, type WatchStopHandle } from 'vue'
import { interfaceLanguage } from '../i18n'
import { hostCommands } from './commands'

/**
 * Reports the interface language to the host now and on every change, so the host picks
 * download mirrors that suit the user. Failures are only logged.
 */
export function reportInterfaceLanguage(): WatchStopHandle {
  return watch(
    interfaceLanguage,
    (locale) => {
      hostCommands.localEnvironment({ action: 'locale', locale }).catch((error: unknown) => {
        console.error('local_environment locale:', error)
      })
    },
    { immediate: true },
  )
}

import { afterAll, beforeAll } from 'vitest'
import { setLanguage } from '../../src/shared/appSetting'

/** Runs the calling file's (or suite's) tests with the Chinese interface texts, then puts the
 *  language setting back. */
export function useChineseTexts(): void {
  beforeAll(() => {
    setLanguage('zh-CN')
  })
  afterAll(() => {
    setLanguage('system')
  })
}

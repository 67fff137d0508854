import { afterAll, beforeAll } from 'vitest'
import { languageSetting } from '../../src/shared/appSetting'

/** Runs the calling file's (or suite's) tests with the Chinese interface texts, then puts the
 *  language setting back. */
export function useChineseTexts(): void {
  beforeAll(() => {
    languageSetting.value = 'zh-CN'
  })
  afterAll(() => {
    languageSetting.value = 'system'
  })
}

// English entries of the shared pieces' texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const componentsEnglish: Record<string, string> = {
  关闭: 'Close',
}

registerEnglish('components', componentsEnglish)

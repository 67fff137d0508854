// English entries of the shared pieces' texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const componentsEnglish: Record<string, string> = {
  '更改': 'Change',
  '选择位置': 'Choose location',
  '在文件夹中打开': 'Show in folder',
  '路径已复制': 'Path copied',
  '复制失败，请选择路径后手动复制': 'Copying failed. Select the path and copy it yourself.',
  '复制路径': 'Copy path',
  关闭: 'Close',
}

registerEnglish('components', componentsEnglish)

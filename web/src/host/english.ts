// English entries of the host layer's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'
import './liveTexts'

export const hostEnglish: Record<string, string> = {
  当前环境不支持桌面接口: 'Desktop functions are not available here',
  原生接口返回了无效的二进制数据: 'The native interface returned invalid binary data',
  请求已取消: 'Request cancelled',
  '或': 'or',
  '取消': 'Cancel',
}

registerEnglish('host', hostEnglish)

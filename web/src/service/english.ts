// English entries of the hosted-service client's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const serviceEnglish: Record<string, string> = {
  '服务地址无效': 'Invalid service address',
  '服务返回了无效的数据': 'The service returned invalid data',
}

registerEnglish('service', serviceEnglish)

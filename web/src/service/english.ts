// English entries of the hosted-service client's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const serviceEnglish: Record<string, string> = {
  '服务地址无效': 'Invalid service address',
  '服务返回了无效的数据': 'The service returned invalid data',
  '无法连接服务，请检查网络或服务地址': 'Cannot reach the service. Check your network or the service address.',
  '服务响应超时，请检查网络或服务地址': 'The service did not answer in time. Check your network or the service address.',
  '服务暂时无法处理请求，请稍后重试或检查服务地址': 'The service could not handle the request. Try again later or check the service address.',
  '详情': 'Details',
}

registerEnglish('service', serviceEnglish)

// English entries of the runtime client's texts, keyed by the Chinese text; the agent tools'
// and the relay's tables register with them.
import { registerEnglish } from '../i18n'
import './agentEnglish'
import './relayEnglish'

export const runtimeEnglish: Record<string, string> = {
  项目已关闭: 'Project closed',
}

registerEnglish('runtime', runtimeEnglish)

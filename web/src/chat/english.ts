// English entries of the chat's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const chatEnglish: Record<string, string> = {
  '新聊天': 'New chat',
  '复制': 'Copy',
}

registerEnglish('chat', chatEnglish)

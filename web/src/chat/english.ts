// English entries of the chat's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const chatEnglish: Record<string, string> = {
  '新聊天': 'New chat',
  '复制': 'Copy',
  '该会话属于其他账号，未保存': 'This chat belongs to another account and was not saved.',
}

registerEnglish('chat', chatEnglish)

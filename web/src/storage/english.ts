// English entries of the chat history's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const storageEnglish: Record<string, string> = {
  '数据库操作失败': 'Database operation failed',
  '数据库响应数量不一致': 'The database answered a different number of results',
  '聊天记录含 BigInt，无法保存': 'The chat record contains a BigInt and cannot be saved',
  '聊天记录含循环引用，无法保存': 'The chat record contains a circular reference and cannot be saved',
  '客户端正在退出，本次修改未保存': 'The client is exiting; this change was not saved',
  '旧数据迁移失败': 'Migrating the old data failed',
  '迁移期间原数据库发生变化，已停止切换；原数据保留': 'The original database changed during migration; switching stopped and the original data is kept',
  '缺少待写入记录': 'A record to write is missing',
  '数据保存线程异常': 'The data saving thread failed',
  '不支持的聊天索引：{index}': 'Unsupported chat index: {index}',
  '聊天数据保存失败，请保留当前窗口并导出记录。': 'Saving chat data failed. Keep this window open and export your records.',
  '聊天数据目录': 'Chat data folder',
  '保存会话和消息，支持更换位置与独立备份': 'Stores sessions and messages; can be moved and backed up separately',
  '{value1} 个会话 · {value2} 条消息': '{value1} sessions · {value2} messages',
  '更换位置会迁移数据，原文件保留': 'Changing the location moves the data; the original file is kept',
  '备份数据': 'Back up data',
  '聊天数据库已复制、校验并切换，原目录数据已保留': 'The chat database was copied, verified and switched; the data in the old folder is kept',
  '聊天数据库备份完成': 'Chat database backup complete',
}

registerEnglish('storage', storageEnglish)

// Texts of the storage client; the Chinese text is the catalogue key (English values in i18n/en.ts).

export const kBigInt = '聊天记录含 BigInt，无法保存'
export const kCycle = '聊天记录含循环引用，无法保存'
export const kClosing = '客户端正在退出，本次修改未保存'
export const kCountMismatch = '数据库响应数量不一致'
export const kOperationFailed = '数据库操作失败'
export const kMigrationFailed = '旧数据迁移失败'
export const kSourceChanged = '迁移期间原数据库发生变化，已停止切换；原数据保留'
export const kMissingCapture = '缺少待写入记录'
export const kWorkerFailed = '数据保存线程异常'
export const kUnsupportedIndex = '不支持的聊天索引：{index}'
export const kBannerLead = '聊天数据保存失败，请保留当前窗口并导出记录。'
// Thrown by the record interface as they are (the legacy store's own texts).
export const kSessionIdError = 'session id error!'
export const kMessageIdError = 'message id error!'
export const kNewChatTitle = 'New Chat'

// The settings card.
export const kCardTitle = '聊天数据目录'
export const kCardDescription = '保存会话和消息，支持更换位置与独立备份'
export const kCountsHint = '{value1} 个会话 · {value2} 条消息'
export const kMoveHint = '更换位置会迁移数据，原文件保留'
export const kChange = '更改'
export const kChoose = '选择位置'
export const kBackup = '备份数据'
export const kOpenFolder = '在文件夹中打开'
export const kMoved = '聊天数据库已复制、校验并切换，原目录数据已保留'
export const kBackedUp = '聊天数据库备份完成'

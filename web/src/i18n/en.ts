import { settingsEnglish } from '../settings/texts'
import { agentToolsEnglish } from '../runtime/agentEnglish'
import { extensionsEnglish } from '../extensions/texts'
import { skillsEnglish } from '../extensions/skills/texts'
import { relayEnglish } from '../runtime/relayEnglish'
import { workspaceEnglish } from '../workspace/english'
import { terminalsEnglish } from '../workspace/terminals/texts'
import { liveEnglish } from '../host/liveTexts'

import { bridgeEnglish } from '../bridge/english'

// English entries of the page's texts, keyed by the Chinese text.
/** The page's own entries; every feature keeps its texts in a table of its own. */
const pageEnglish: Record<string, string> = {
  对话: 'Chat',
  设置: 'Settings',
  代码项目: 'Code projects',
  本地API: 'Local API',
  MCP服务: 'MCP servers',
  技能: 'Skills',
  界面语言: 'Interface language',
  跟随系统: 'Follow system',
  当前环境不支持桌面接口: 'Desktop functions are not available here',
  原生接口返回了无效的二进制数据: 'The native interface returned invalid binary data',
  请求已取消: 'Request cancelled',
  关闭: 'Close',
  // Runtime client
  项目已关闭: 'Project closed',
  // Chat, sign-in and the hosted service
  '{seconds} 秒后重发': 'Resend in {seconds}s',
  '云端执行': 'Run in the cloud',
  '本地执行': 'Run locally',
  '会话列表': 'Chats',
  '使用 Google 登录': 'Sign in with Google',
  '保存': 'Save',
  '停止生成': 'Stop generating',
  '删除会话': 'Delete chat',
  '发送': 'Send',
  '失败': 'Failed',
  '客户端已连接': 'Desktop app connected',
  '客户端未连接': 'Desktop app not connected',
  '对话模式': 'Chat mode',
  '工具调用': 'Tool call',
  '工具调用：{name}': 'Tool call: {name}',
  '已上传': 'Uploaded',
  '已完成': 'Done',
  '已登录': 'Signed in',
  '思考过程': 'Reasoning',
  '或': 'or',
  '执行中': 'Running',
  '执行位置': 'Where tools run',
  '文件': 'Files',
  '新对话': 'New chat',
  '新聊天': 'New chat',
  '无法识别的工具通知': 'Unrecognised tool notice',
  '智能体': 'Agent',
  '暂无会话': 'No chats yet',
  '有什么可以帮你？': 'How can I help?',
  '服务地址': 'Service address',
  '服务地址已保存：{url}': 'Service address saved: {url}',
  '服务地址无效': 'Invalid service address',
  '服务返回了无效的数据': 'The service returned invalid data',
  '模型': 'Model',
  '正在思考…': 'Thinking…',
  '正在生成回复…': 'Generating a reply…',
  '添加附件': 'Add attachment',
  '移除附件': 'Remove attachment',
  '登录': 'Sign in',
  '登录成功': 'Signed in',
  '退出登录': 'Sign out',
  '获取验证码': 'Get code',
  '请在浏览器中完成登录，完成后将自动返回…': 'Finish signing in in your browser; you will be brought back automatically…',
  '请输入有效的邮箱地址': 'Enter a valid e-mail address',
  '请输入邮箱和验证码': 'Enter your e-mail address and the code',
  '输入消息，Enter 发送，Shift+Enter 换行': 'Type a message; Enter sends, Shift+Enter adds a line',
  '邮箱': 'E-mail',
  '验证码': 'Verification code',
  '验证码已发送': 'Code sent',
  '验证码错误': 'Wrong code',
  '请先登录': 'Please sign in',
  '请先登录后再发送消息': 'Sign in to send messages',
  '请先登录后再上传文件': 'Sign in to upload files',
  '取消': 'Cancel',
  '数据库操作失败': 'Database operation failed',
  '数据库响应数量不一致': 'The database answered a different number of results',
  '复制': 'Copy',
  '已复制': 'Copied',
  '复制失败': 'Copy failed',
  '停止生成（Esc）': 'Stop generating (Esc)',
  // Storage client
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

/** Every table of English entries; a Chinese text has its entry in exactly one of them. */
export const englishTables: ReadonlyArray<Readonly<Record<string, string>>> = [
  pageEnglish,
  bridgeEnglish,
  settingsEnglish,
  agentToolsEnglish,
  extensionsEnglish,
  skillsEnglish,
  relayEnglish,
  workspaceEnglish,
  terminalsEnglish,
  liveEnglish,
]

export const english: Record<string, string> = Object.assign({}, ...englishTables)

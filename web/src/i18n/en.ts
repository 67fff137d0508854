import { settingsEnglish } from '../settings/texts'

// English entries of the page's texts, keyed by the Chinese text.
export const english: Record<string, string> = {
  对话: 'Chat',
  设置: 'Settings',
  代码项目: 'Code projects',
  本地API: 'Local API',
  MCP服务: 'MCP servers',
  技能: 'Skills',
  界面语言: 'Interface language',
  跟随系统: 'Follow system',
  此页面将在后续版本中提供: 'This page will be available in a later version',
  当前环境不支持桌面接口: 'Desktop functions are not available here',
  原生接口返回了无效的二进制数据: 'The native interface returned invalid binary data',
  请求已取消: 'Request cancelled',
  关闭: 'Close',
  // Runtime client
  项目已关闭: 'Project closed',
  ...settingsEnglish,
}

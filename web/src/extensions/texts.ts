// English entries of the MCP and browser-control texts, keyed by the Chinese text.
import { registerEnglish, registerEnglishSingular } from '../i18n'

// The conversation's server choice in the composer.
export const kChooseServers = '本对话可用的 MCP 服务'
export const kLocalServer = '本地'
export const kRemoteServer = '远程'
export const kPluginServer = '插件'
export const kLocalInCloud = '云端执行时不可用，切换到本地执行后生效'
// The plugin hub's cards.
export const kHubTitle = 'MCP 服务'
export const kMore = '更多'
export const kLess = '收起'
// The MCP editor's input: an address, a launch command or a JSON configuration.
export const kEditorInputHint =
  '远程服务地址、本地启动命令或 JSON 配置，例如：\nhttps://example.com/mcp\nnpx -y @modelcontextprotocol/server-filesystem ~/Documents\n{"mcpServers": {"files": {"command": "npx", "args": ["-y", "…"]}}}'

/** The words for a server's type, as the chooser and the hub's cards show it (a key of the English table). */
export function serverKindText(type: unknown): string {
  if (type === 'local') return kLocalServer
  if (type === 'remote') return kRemoteServer
  return kPluginServer
}

export const extensionsEnglish: Record<string, string> = {
  'MCP 配置必须是 JSON 对象': 'The MCP configuration must be a JSON object',
  'MCP 配置需要 url 或 command': 'An MCP configuration needs a url or a command',
  'args 必须是字符串数组': 'args must be an array of strings',
  'cwd 必须是有效的目录路径': 'cwd must be a valid directory path',
  '{count} 个工具': '{count} tools',
  上一步: 'Back',
  下一步: 'Next',
  下架: 'Withdrawn',
  正常: 'Normal',
  维护: 'Maintenance',
  隐藏: 'Hidden',
  不支持的鉴权方式: 'Unsupported authentication type',
  '仅支持添加 Remote MCP 或 Local MCP': 'Only remote or local MCP servers can be added',
  '使用 Chrome；请先在 chrome://inspect 的 #remote-debugging 开启远程调试，并允许连接请求。':
    'Uses Chrome. Enable remote debugging at chrome://inspect #remote-debugging and allow the connection request.',
  '使用当前浏览器（Windows 支持 Chrome 与 Edge）；请先在 chrome://inspect 或 edge://inspect 的 #remote-debugging 开启远程调试，并允许连接请求。':
    'Uses your current browser (Chrome and Edge are supported on Windows). Enable remote debugging at chrome://inspect or edge://inspect #remote-debugging and allow the connection request.',
  '例如：root@server:22': 'e.g. root@server:22',
  取消等待: 'Stop waiting',
  '同一配置不能同时包含 url 和 command': 'One configuration cannot hold both url and command',
  '启动命令不能超过 1024 字符': 'The launch command may not exceed 1024 characters',
  启动命令的引号未闭合: 'The launch command has an unclosed quote',
  安装: 'Install',
  '客户端不支持本地 MCP，请更新客户端后重试': 'The client does not support local MCP servers. Update the client and try again',
  '客户端已打开，重新连接': 'The client is open, connect again',
  密码配置: 'Authentication',
  '已取消本地 MCP 配置': 'Local MCP configuration cancelled',
  已更新安装配置: 'Installation updated',
  '开启 Chrome 控制': 'Enable Chrome control',
  开启: 'Enable',
  '开启后会加入 Chrome 浏览器工具，很消耗 token 和对话次数。建议仅在需要操作网页时开启。':
    'This adds the Chrome browser tools, which use many tokens and conversation turns. Enable it only when you need to work with web pages.',
  我的插件: 'My plugins',
  '手机端暂不支持运行本地 MCP，请使用远程 MCP 地址。': 'Local MCP servers cannot run on a phone. Use a remote MCP address.',
  打开本地环境: 'Open local environment',
  '控制 Chrome': 'Control Chrome',
  插件名称: 'Plugin name',
  插件市场: 'Plugin hub',
  插件描述: 'Plugin description',
  搜索: 'Search',
  无需认证: 'No authentication',
  '暂无 MCP 服务': 'No MCP servers yet',
  服务器连接: 'Server connection',
  '服务地址不能超过 255 字符': 'The server address may not exceed 255 characters',
  '服务地址必须使用 HTTP 或 HTTPS': 'The server address must use HTTP or HTTPS',
  '服务未提供描述，请填写至少 10 个字': 'The server gave no description. Enter at least 10 characters',
  '未连接到客户端，请确认客户端已启动后重试': 'The client did not connect. Make sure it is running and try again',
  '本地 MCP': 'Local MCP',
  '正在获取工具…': 'Fetching tools…',
  '正在连接…': 'Connecting…',
  此项为必填项: 'This field is required',
  '每行一个命令，或用逗号分隔': 'One command per line, or separated by commas',
  '没有找到 MCP 配置': 'No MCP configuration found',
  '添加 MCP': 'Add MCP',
  '编辑 MCP': 'Edit MCP',
  添加成功: 'Added',
  '点击“打开调试页面”开启远程调试，并允许 Chrome 的连接请求（chrome://inspect/#remote-debugging）。':
    'Click "Open debugging page" to enable remote debugging and allow Chrome\'s connection request (chrome://inspect/#remote-debugging).',
  '点击“打开调试页面”开启远程调试，并允许浏览器的连接请求。Windows 以默认浏览器为主，支持 Chrome 与 Edge（edge://inspect/#remote-debugging）。':
    'Click "Open debugging page" to enable remote debugging and allow the browser\'s connection request. On Windows the default browser is used; Chrome and Edge are supported (edge://inspect/#remote-debugging).',
  连接服务: 'Connect',
  获取工具: 'Fetch tools',
  确认添加: 'Confirm',
  禁止高危命令: 'Forbidden dangerous commands',
  移除: 'Remove',
  '粘贴 OpenSSH 或 PuTTY 私钥内容': 'Paste the OpenSSH or PuTTY private key',
  系统资源仅可查看和使用: 'System resources can only be viewed and used',
  编辑: 'Edit',
  认证信息: 'Credentials',
  访问密钥: 'Access key',
  '请先打开客户端，再连接本地 MCP': 'Open the client first, then connect the local MCP server',
  请填写请求头后再添加: 'Fill in the request headers before adding',
  '请安装或更新至最新版 Google Chrome，最低支持 Chrome 144。': 'Install or update to the latest Google Chrome; Chrome 144 or later is required.',
  请求头: 'Request headers',
  请求头和环境变量必须是字符串键值对象: 'Headers and environment variables must be objects of string values',
  '请求头必须是非空对象，且每个值都必须是字符串': 'Headers must be a non-empty object whose values are all strings',
  请输入启动命令: 'Enter a launch command',
  请输入插件名称: 'Enter a plugin name',
  '请输入有效的 JSON 配置': 'Enter valid JSON',
  '请输入有效的 MCP JSON 配置': 'Enter a valid MCP JSON configuration',
  '请输入有效的 MCP 服务地址': 'Enter a valid MCP server address',
  请输入有效范围内的数字: 'Enter a number within the valid range',
  '请输入服务地址、启动命令或 JSON 配置': 'Enter a server address, a launch command or a JSON configuration',
  请输入访问凭证: 'Enter the access credentials',
  请输入非空的字符串键值对象: 'Enter a non-empty object of strings',
  请选择有效的选项: 'Choose a valid option',
  请选择认证方式: 'Choose an authentication type',
  '输入 SSH 密码': 'Enter the SSH password',
  '连接配置已更改，请重新获取工具': 'The connection settings changed. Fetch the tools again',
  配置: 'Configure',
  '配置表单必须是有效的 JSON 对象或数组': 'The configuration form must be a valid JSON object or array',
  配置项名称不能为空或重复: 'Configuration field names must be non-empty and unique',
  配置项必须包含有效的名称和类型: 'Configuration fields need a valid name and type',
  重新获取: 'Fetch again',
  需要配置本地环境: 'Local environment setup needed',
  未知的本地服务方法: 'Unknown local service method',
  '远程 MCP 地址无效': 'Invalid remote MCP address',
  '远程 MCP 地址必须使用 HTTP 或 HTTPS': 'The remote MCP address must use HTTP or HTTPS',
  '缺少远程 MCP 访问凭证': 'The remote MCP access credential is missing',
  'MCP 协议版本不受支持': 'Unsupported MCP protocol version',
  'MCP 请求失败': 'MCP request failed',
  'MCP 响应缺少 result': 'The MCP response has no result',
  'MCP 响应缺少结果': 'The MCP response holds no answer',
  '远程 MCP 调用超时': 'The remote MCP call timed out',
  '远程 MCP 返回 HTTP {status}: {text}': 'The remote MCP server answered HTTP {status}: {text}',
  '浏览器无法访问该远程 MCP（可能未允许跨域），请在电脑客户端中使用。':
    'The browser cannot reach this remote MCP server (cross-origin access may not be allowed). Use the desktop client.',
  '等待桌面客户端连接超时，未执行。': 'Timed out waiting for the desktop client. Nothing was executed.',
  [kChooseServers]: 'MCP servers of this chat',
  [kLocalServer]: 'Local',
  [kRemoteServer]: 'Remote',
  [kPluginServer]: 'Plugin',
  [kLocalInCloud]: 'Not used when tools run in the cloud; switch to local execution',
  [kHubTitle]: 'MCP servers',
  [kMore]: 'More',
  [kLess]: 'Less',
  [kEditorInputHint]:
    'A remote server address, a local launch command or a JSON configuration, e.g.:\nhttps://example.com/mcp\nnpx -y @modelcontextprotocol/server-filesystem ~/Documents\n{"mcpServers": {"files": {"command": "npx", "args": ["-y", "…"]}}}',
  技能: 'Skills',
  '保存': 'Save',
}

registerEnglish('extensions', extensionsEnglish)
registerEnglishSingular('extensions', { '{count} 个工具': '{count} tool' })

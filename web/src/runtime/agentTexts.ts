// Texts of the agent's local tools; the Chinese text is the catalogue key (English entries in
// agentEnglish.ts). Texts written in English are shown as they are in every language.

export const kMobileRefused = '手机无法运行电脑本地工具，请选择云端执行。本地执行需要在电脑上打开桌面客户端。'
export const kAgentWorkspaceTitle = 'Agent 本地工作区'
export const kLocalWorkspaceLabel = '本地工作区'
export const kNoEnvironment = '本地运行环境未返回系统信息，请更新客户端后重试。'
export const kInvalidArguments = '工具参数错误'
export const kContentTooLarge = '文件内容过大'
export const kToolNotEnabled = '工具未启用'
export const kBadTimeout = 'timeout_seconds 必须是 1 到 3600 的整数'
export const kBadImagePaths = 'paths 必须为包含 1 到 8 个图片路径的数组'
export const kBadToolList = 'MCP 返回的工具列表格式错误'
export const kImageCaption = '图片：{path}'
export const kOutputOmitted =
  '[输出超过 12000 字符，中间内容已省略；请缩小输出范围，或把日志重定向到文件后用 read_file 分页读取。]'

export const kBadDuration = 'duration_ms must be an integer from 1 to 60000'
export const kBadQuestionCount = 'questions must contain 1 to 3 questions'
export const kBadQuestion = 'Each question requires a unique id and non-empty question text'
export const kBadOptionCount = 'options must contain 2 to 3 choices'
export const kBadOption = 'Each option requires a unique label and an optional description'

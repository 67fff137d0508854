// Texts of the tool-call relay and the approval panel; the Chinese text is the catalogue key
// (English values in relayEnglish.ts). The MCP call texts and the browser hint belong to
// extensions/ (remoteCall.ts, mcpConfig.ts, chrome.ts).

export const kMissingToken = '工具通知缺少 callback_token，未执行。'
export const kNotAuthorized = '本地工具调用未获授权或已超时，未执行。'
export const kWorkspaceNotConnected = '本地工作区尚未连接'

export const kPermissionLabel = '本地工具授权'
export const kAnswerNeeded = '需要你的回答'
export const kFromSession = '来自会话：{title}'
export const kOtherPending = '另有 {count} 条待处理'
export const kAutoDeny = '{seconds} 秒后自动拒绝'
export const kAskExternal = '允许这次修改项目目录外的文件吗？'
export const kAskLocal = '允许此工具在本地执行吗？'
export const kTargetFile = '目标文件：{path}'
export const kDeny = '拒绝'
export const kAllowOnce = '允许这次'
export const kAllowSession = '当前会话允许此功能'
export const kAllowSourceSession = '在来源会话中允许此功能'
export const kAnswerPlaceholder = '选择选项或输入回答'
export const kSkip = '跳过'
export const kSubmitAnswers = '提交回答'


// Texts of the skills screens and operations (the Chinese text is the catalogue key) and their
// English entries.
import { registerEnglish } from '../../i18n'
export const kArchiveTooLarge = '技能压缩包不得超过 64MB'
export const kSkillMdMissing = '压缩包中未找到 SKILL.md'
export const kSeveralSkills = '包含多个 Skill，请每次导入一个技能'
export const kUnsafeEntry = '技能包包含非法路径或特殊文件'
export const kUnpackedTooLarge = '技能包解压大小不得超过 64MB'
export const kInstructionsRequired = '请填写指令'
export const kArchiveUnreadable = '技能压缩包无法读取'
export const kDownloadFailed = '技能压缩包下载失败'
export const kDownloadTimedOut = '技能压缩包下载超时'
export const kMissingArchive = '技能缺少压缩包编号或下载地址'
export const kSkillRemoved = '技能已移除'
export const kResourcesNotReady = 'Skill resources are not ready'
export const kInstructionsUnreadable = '技能指令读取失败'
export const kTooManyMounts = '每次最多挂载 20 个技能压缩包'
export const kDownloading = '正在下载技能：{name}'
export const kExtracting = '正在解压技能：{name}'
export const kDownloadProgressLabel = '技能下载进度'
export const kServerInstallUnavailable = '无法安装技能依赖的 MCP 服务'
export const kLinkChecking = '正在检查技能…'
export const kLinkInstalling = '正在安装技能…'
export const kLinkOpening = '正在打开对话…'
export const kLinkInvalid = '无效的技能分享链接'
export const kLinkGone = '该技能已不存在，请返回列表。'
export const kLinkDetailsFailed = '无法获取技能详情'
export const kInstallFailed = '安装失败'
export const kUserCancelled = '用户取消'
export const kBackToList = '返回列表'
export const kSkillsTitle = '技能'
export const kNoSkills = '还没有安装技能'
export const kUninstall = '卸载'
export const kUninstallTitle = '卸载技能'
export const kUninstallQuestion = '确定卸载技能「{title}」吗？'
export const kUninstallConfirm = '确认卸载'
export const kCancel = '取消'
export const kUninstalled = '技能已卸载'
export const kLinkPlaceholder = '粘贴技能分享链接或技能 ID'
export const kOpenLink = '打开'
export const kChatSkill = '技能：{name}'
export const kChatSkillAttached = '新对话已附带技能「{name}」'

export const skillsEnglish: Record<string, string> = {
  [kArchiveTooLarge]: 'The skill package must not exceed 64 MB',
  [kSkillMdMissing]: 'No SKILL.md found in the archive',
  [kSeveralSkills]: 'The archive holds several skills; import one skill at a time',
  [kUnsafeEntry]: 'The skill package contains an illegal path or a special file',
  [kUnpackedTooLarge]: 'The unpacked skill must not exceed 64 MB',
  [kInstructionsRequired]: 'Please enter the instructions',
  [kArchiveUnreadable]: 'The skill package cannot be read',
  [kDownloadFailed]: 'Downloading the skill package failed',
  [kDownloadTimedOut]: 'Downloading the skill package timed out',
  [kMissingArchive]: 'The skill has no package id or download address',
  [kSkillRemoved]: 'The skill was removed',
  [kInstructionsUnreadable]: 'Reading the skill instructions failed',
  [kTooManyMounts]: 'At most 20 skill packages can be mounted at a time',
  [kDownloading]: 'Downloading skill: {name}',
  [kExtracting]: 'Extracting skill: {name}',
  [kDownloadProgressLabel]: 'Skill download progress',
  [kServerInstallUnavailable]: 'The MCP servers this skill needs cannot be installed',
  [kLinkChecking]: 'Checking the skill…',
  [kLinkInstalling]: 'Installing the skill…',
  [kLinkOpening]: 'Opening the conversation…',
  [kLinkInvalid]: 'Invalid skill share link',
  [kLinkGone]: 'This skill no longer exists. Please go back to the list.',
  [kLinkDetailsFailed]: 'Could not get the skill details',
  [kUserCancelled]: 'Cancelled by the user',
  [kBackToList]: 'Back to the list',
  [kNoSkills]: 'No skills installed yet',
  [kUninstall]: 'Uninstall',
  [kUninstallTitle]: 'Uninstall skill',
  [kUninstallQuestion]: 'Uninstall the skill "{title}"?',
  [kUninstallConfirm]: 'Uninstall',
  [kUninstalled]: 'Skill uninstalled',
  [kLinkPlaceholder]: 'Paste a skill share link or skill ID',
  [kOpenLink]: 'Open',
  [kChatSkill]: 'Skill: {name}',
  [kChatSkillAttached]: 'The new conversation uses the skill "{name}"',
}

registerEnglish('extensions/skills', skillsEnglish)

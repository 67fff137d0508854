// Texts of the agent working directory; the Chinese text is the catalogue key.
import { registerEnglish } from '../i18n'

export const kPickerTitle = '选择工作目录'
export const kShortcutsTitle = '常用位置'
export const kShortcutNames: Record<string, string> = {
  home: '主目录',
  desktop: '桌面',
  documents: '文档',
  downloads: '下载',
  root: '文件系统',
}
export const kParentFolder = '上一级目录'
export const kPathLabel = '目录路径'
export const kPathPlaceholder = '输入电脑上的真实目录路径'
export const kOpenFolder = '打开目录'
export const kListing = '正在读取目录…'
export const kNoSubfolders = '此目录没有子文件夹'
export const kShowHidden = '显示隐藏目录'
export const kNewFolder = '新建文件夹'
export const kFolderName = '文件夹名称'
export const kCreate = '创建'
export const kCreating = '正在创建…'
export const kCancelNew = '取消新建'
export const kCancel = '取消'
export const kChooseThis = '选择此目录'
export const kClose = '关闭'

export const kExecutionPlace = '执行位置'
export const kLocalExecution = '本地执行'
export const kCloudExecution = '云端执行'
export const kMobileLocalText = '请在电脑上打开桌面客户端后使用本地执行，或切换到云端执行。'
export const kUnderstood = '知道了'
export const kChooseDirectory = '选择工作目录'
export const kChoosing = '正在选择…'
export const kOpenClient = '打开客户端'
export const kBridgeOpenLink = 'quorvane://bridge/open'

/** English entries of the texts above, keyed by the Chinese text. */
export const agentWorkspaceEnglish: Record<string, string> = {
  [kPickerTitle]: 'Choose working directory',
  [kShortcutsTitle]: 'Locations',
  主目录: 'Home',
  桌面: 'Desktop',
  文档: 'Documents',
  下载: 'Downloads',
  文件系统: 'File system',
  [kParentFolder]: 'Parent folder',
  [kPathLabel]: 'Folder path',
  [kPathPlaceholder]: 'Enter a real folder path on this computer',
  [kOpenFolder]: 'Open folder',
  [kListing]: 'Reading folder…',
  [kNoSubfolders]: 'This folder has no subfolders',
  [kShowHidden]: 'Show hidden folders',
  [kNewFolder]: 'New folder',
  [kFolderName]: 'Folder name',
  [kCreate]: 'Create',
  [kCreating]: 'Creating…',
  [kCancelNew]: 'Cancel new folder',
  [kChooseThis]: 'Choose this folder',
  [kChoosing]: 'Choosing…',
}

registerEnglish('workspace/agent', agentWorkspaceEnglish)

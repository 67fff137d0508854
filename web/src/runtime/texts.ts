// Texts of the runtime client; the Chinese text is the catalogue key (English entries in english.ts).
import './english'

export const kRequestDisconnected = '请求已断开，请重试'
export const kRuntimeClosed = '本地运行环境已关闭'
export const kProjectClosed = '项目已关闭'
export const kOpenElsewhere = '此项目已在当前客户端的其他项目面板中打开，请返回那个面板继续使用'
export const kStillInitializing = '项目文件仍在另一个面板中初始化，请稍后重新连接'
export const kNoProjectDirectory = '尚未选择项目保存位置，点击重试可继续'
export const kNoSymlinkImport = '本地项目暂不支持导入符号链接'
// Shown as they are in every language.
export const kUseFileSearch = 'Use project file search'
export const kUseTextSearch = 'Use project text search'

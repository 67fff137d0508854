// Texts of the project workspace; the Chinese text is the catalogue key (English entries in english.ts).
import './english'

export { kProjectClosed } from '../runtime/texts'
export const kPreviewOnly = '文件仅供预览'
export const kRuntimeOffline = '本地项目服务未连接'
export const kRuntimeDropped = '本地项目服务已断开'
export const kNoCachedCopy = '当前文件没有本地缓存，请打开客户端后重新连接'
export const kMobileOnly = '手机端可查看和编辑文件，运行项目请使用桌面客户端。'
export const kInvalidPath = '项目路径无效'
export const kSyncConflict = '未同步的修改与磁盘上的新版本冲突，已另存为 {path}'
export const kUnsyncedKept = '有 {count} 个未同步的修改暂时无法写入项目目录，已保留在本地缓存中'
// Shown as they are in every language.
export const kBootFail = 'web container boot fail'
export const kTerminalNotFound = 'Terminal not found: '

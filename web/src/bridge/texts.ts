// Texts of the bridge client; the Chinese text is the catalogue key (English entries in english.ts).
import './english'

export const kConnectFailed = '连接失败，请先打开客户端后重试。仍可查看已保存的项目文件。'
export const kVersionMismatch = '客户端版本不兼容，请完全退出旧版本并启动最新版客户端'
export const kCallTimedOut = '本地服务响应超时，请检查客户端'
export const kNotInitialized = '主页面连接模块尚未初始化，请更新并刷新主页面后重试'


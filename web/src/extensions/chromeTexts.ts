// Texts of the browser-control switch and its notice.
export const kSwitchLabel = '控制 Chrome'
export const kNoticeTitle = '开启 Chrome 控制'
export const kTokenWarning = '开启后会加入 Chrome 浏览器工具，很消耗 token 和对话次数。建议仅在需要操作网页时开启。'
export const kInstallChrome = '请安装或更新至最新版 Google Chrome，最低支持 Chrome 144。'
export const kDebugHintWindows =
  '点击“打开调试页面”开启远程调试，并允许浏览器的连接请求。Windows 以默认浏览器为主，支持 Chrome 与 Edge（edge://inspect/#remote-debugging）。'
export const kDebugHint = '点击“打开调试页面”开启远程调试，并允许 Chrome 的连接请求（chrome://inspect/#remote-debugging）。'
export const kOpenDebugging = '打开调试页面'
export const kEnable = '开启'
export const kConnecting = '正在连接…'

// English entries of the bridge client and its connection dialog, keyed by the Chinese text.
import { registerEnglish } from '../i18n'

export const bridgeEnglish: Record<string, string> = {
  '本地服务响应超时，请检查客户端': 'Local service timed out. Please check the desktop client.',
  '主页面连接模块尚未初始化，请更新并刷新主页面后重试': 'The main page connection module is not initialized. Update and refresh the main page, then retry.',
  连接桌面客户端: 'Connect to the desktop app',
  等待客户端连接: 'Waiting for the desktop app',
  打开客户端: 'Open desktop client',
  '打开桌面客户端，连接后会自动发送本次消息。': 'Open the desktop app. Your message will be sent automatically once connected.',
  '打开桌面客户端，连接后会自动继续本次工具调用。': 'Open the desktop app. The tool call will continue automatically once connected.',
  '请在电脑上打开桌面客户端后使用本地执行，或切换到云端执行。':
    'Open the desktop app on your computer to run tools locally, or switch to cloud execution.',
  '正在连接 Chrome': 'Connecting to Chrome',
  '请点击“打开调试页面”，在浏览器中开启远程调试并允许连接请求（Windows 支持 Chrome 与 Edge）。连接成功后会自动继续本次操作。':
    'Click "Open debugging page", turn on remote debugging in the browser and allow the connection request (Chrome and Edge are supported on Windows). The operation continues automatically once connected.',
  '请点击“打开调试页面”，在 Chrome 中开启远程调试并允许连接请求。连接成功后会自动继续本次操作。':
    'Click "Open debugging page", turn on remote debugging in Chrome and allow the connection request. The operation continues automatically once connected.',
  '浏览器已打开，调试页地址已复制，请在地址栏粘贴后回车：':
    'The browser is open and the debugging page address was copied. Paste it into the address bar and press Enter:',
  '尚未连接 Chrome，正在自动重试…': 'Chrome is not connected yet, retrying automatically…',
  '正在连接 Chrome，请稍候…': 'Connecting to Chrome, please wait…',
  知道了: 'Got it',
  打开调试页面: 'Open debugging page',
}

registerEnglish('bridge', bridgeEnglish)


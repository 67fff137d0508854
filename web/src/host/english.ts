// English entries of the host layer's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'
import './liveTexts'

export const hostEnglish: Record<string, string> = {
  '正在接收…': 'Receiving…',
  '安装包下载进度': 'Installer download progress',
  '请在安装程序中完成更新': 'Finish the update in the installer',
  '发现新版本': 'A new version is available',
  '需要更新客户端': 'This client needs an update',
  '立即更新': 'Update now',
  '前往下载': 'Go to download',
  '暂不更新': 'Not now',
  '更新失败': 'Update failed',
  '此版本需要更新后继续使用。': 'This version must be updated before you can go on using it.',
  '可前往下载页面手动安装。': 'You can install it by hand from the download page.',
  '正在下载更新，请勿关闭应用': 'Downloading the update; keep the application open',
  '下载完成，正在打开安装程序': 'Downloaded; opening the installer',
  '已打开安装程序': 'Installer opened',
  '下载进度': 'Download progress',
  '下载完成': 'Download complete',
  '正在下载': 'Downloading',
  '正在打开安装程序…': 'Opening the installer…',
  '授权适用于该文件夹及其子项，不会以管理员身份运行 Agent 命令。': 'The access covers this folder and everything in it; agent commands never run as an administrator.',
  '授权仅适用于这个文件，不会以管理员身份运行 Agent 命令。': 'The access covers this file only; agent commands never run as an administrator.',
  '需要 Windows 写入权限': 'Windows write access needed',
  '当前用户无法写入以下位置。是否通过 Windows 管理员授权，为当前用户授予持续写入权限？': 'The current user cannot write to the locations below. Grant the current user lasting write access through a Windows administrator?',
  '授权并继续': 'Grant and continue',
  当前环境不支持桌面接口: 'Desktop functions are not available here',
  原生接口返回了无效的二进制数据: 'The native interface returned invalid binary data',
  请求已取消: 'Request cancelled',
  '或': 'or',
  '取消': 'Cancel',
  窗口置顶: 'Keep on top',
  使应用窗口保持在其他窗口上方: 'Keeps the application window above other windows',
  本地项目服务: 'Local project service',
  '运行中，网页可直接连接': 'Running; web pages can connect to it directly',
  '未启动，聊天及其他功能可继续使用': 'Not running; chat and the other features still work',
  重试启动: 'Start again',
  '处理中…': 'Working…',
}

registerEnglish('host', hostEnglish)

// English entries of the host layer's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'
import './liveTexts'

export const hostEnglish: Record<string, string> = {
  '正在接收…': 'Receiving…',
  '安装包下载进度': 'Installer download progress',
  '请在安装程序中完成更新': 'Finish the update in the installer',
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

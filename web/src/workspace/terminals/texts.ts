// Texts of the workspace terminals, the preview and the artifact blocks; the Chinese text is
// the catalogue key. The panel's English texts ("Close Terminal", "Clear Terminal") are shown as
// written in both languages.
import { registerEnglish } from '../../i18n'

import { kNothingToExport } from '../artifacts/artifactBlock'
import { kCannotOpenLink } from '../artifacts/fileLinks'
import { kInputFailed } from './projectTerminals'

export const kLocalTerminal = '本地终端'
export const kSshTerminals = 'SSH 终端'
export const kReadingSsh = '正在读取 SSH 配置'
export const kSshUnreadable = '无法读取 SSH 配置'
export const kNoSshHosts = '未配置 SSH 主机'
export const kNewTerminal = '新建终端'
export const kTerminalStartFailed = '终端启动失败'
export const kProcessEnded = '进程已结束'
export const kProcessEndedWithCode = '进程已结束（退出码 {code}）'
export const kRestartTerminal = '重新启动'
export const kNoTerminals = '没有打开的终端'
export const kReloadPage = '刷新页面'
export const kOpenInWindow = '在新窗口打开'
export const kDevicesAndZoom = '设备与缩放'
export const kZoomOut = '缩小'
export const kZoomIn = '放大'
export const kOpenPanel = '打开'
export const kExport = '导出'
export const kExporting = '导出中...'
export const kOpenCodeBody = '打开 CodeBody'

export const terminalsEnglish: Record<string, string> = {
  [kLocalTerminal]: 'Local terminal',
  [kSshTerminals]: 'SSH terminals',
  [kReadingSsh]: 'Reading the SSH configuration',
  [kSshUnreadable]: 'Cannot read the SSH configuration',
  [kNoSshHosts]: 'No SSH hosts configured',
  [kNewTerminal]: 'New terminal',
  [kTerminalStartFailed]: 'Terminal failed to start',
  [kProcessEnded]: 'Process ended',
  [kProcessEndedWithCode]: 'Process ended (exit code {code})',
  [kRestartTerminal]: 'Restart',
  [kNoTerminals]: 'No terminal is open',
  [kReloadPage]: 'Reload page',
  [kOpenInWindow]: 'Open in a new window',
  [kDevicesAndZoom]: 'Devices and zoom',
  [kZoomOut]: 'Zoom out',
  [kZoomIn]: 'Zoom in',
  [kExport]: 'Export',
  [kExporting]: 'Exporting...',
  [kNothingToExport]: 'There are no files to export',
  [kCannotOpenLink]: 'Cannot open the file link',
  [kOpenCodeBody]: 'Open CodeBody',
  [kInputFailed]: 'Terminal input failed',
}

registerEnglish('workspace/terminals', terminalsEnglish)

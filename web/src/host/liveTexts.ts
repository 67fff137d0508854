// The live panel's texts and their English entries (registered with the catalogue).
import { registerEnglish } from '../i18n'

/** Title of the dialog of a refused permission; its content is the failure's text. */
export const kMediaUnavailable = '无法使用音视频设备'
/** Title of the dialog of a stream that could not be had. */
export const kMediaFailed = '无法获取音视频设备'
export const kNoMicrophone = '未获得麦克风权限!'
export const kNoCamera = '未获得摄像头权限!'
export const kNoScreen = '未获得屏幕权限!'
export const kConfirm = '确定'

/** The panel's own texts (its labels); the failure texts above come from the design. */
export const liveTexts = {
  open: '实时对话',
  title: '实时对话',
  audio: '语音',
  video: '视频',
  screen: '屏幕共享',
  chooseScreen: '选择要共享的屏幕',
  microphone: '麦克风',
  share: '开始共享',
  end: '结束',
  starting: '正在连接设备…',
  listening: '正在收听麦克风',
  restore: '恢复',
  minimise: '最小化',
  pick: '选择语音、视频或屏幕共享开始',
} as const

export const liveEnglish: Record<string, string> = {
  [kMediaUnavailable]: 'Cannot use audio or video devices',
  [kMediaFailed]: 'Cannot get the audio or video device',
  [kNoMicrophone]: 'Microphone permission was not granted!',
  [kNoCamera]: 'Camera permission was not granted!',
  [kNoScreen]: 'Screen permission was not granted!',
  [kConfirm]: 'OK',
  [liveTexts.open]: 'Live conversation',
  [liveTexts.audio]: 'Voice',
  [liveTexts.screen]: 'Screen sharing',
  [liveTexts.chooseScreen]: 'Choose the screen to share',
  [liveTexts.microphone]: 'Microphone',
  [liveTexts.share]: 'Start sharing',
  [liveTexts.end]: 'End',
  [liveTexts.starting]: 'Connecting the devices…',
  [liveTexts.listening]: 'Listening to the microphone',
  [liveTexts.restore]: 'Restore',
  [liveTexts.minimise]: 'Minimise',
  [liveTexts.pick]: 'Choose voice, video or screen sharing to start',
}

registerEnglish('host/live', liveEnglish)

import { describe, expect, it } from 'vitest'
import {
  cameraStream, kMediaFailed, kMediaUnavailable, kNoCamera, kNoMicrophone, kNoScreen, LiveFailure, requestLivePermissions,
  screenStream, type LiveDevices, type LiveMode,
} from '../../src/host/live'

function nativeAnswering(answers: Record<string, boolean | Error>) {
  const asked: string[] = []
  return {
    asked,
    native: {
      async requestPermission(kind: string) {
        asked.push(kind)
        const answer = answers[kind] ?? true
        if (answer instanceof Error) throw answer
        return answer
      },
    },
  }
}

async function failureOf(promise: Promise<unknown>): Promise<{ title: string; text: string } | null> {
  try {
    await promise
    return null
  } catch (error) {
    expect(error).toBeInstanceOf(LiveFailure)
    const failure = error as LiveFailure
    return { title: failure.title, text: failure.text }
  }
}

describe('requestLivePermissions', () => {
  it.each<{ mode: LiveMode; answers: Record<string, boolean | Error>; asked: string[]; text: string | null }>([
    { mode: 'audio', answers: {}, asked: ['microphone'], text: null },
    { mode: 'audio', answers: { microphone: false }, asked: ['microphone'], text: kNoMicrophone },
    { mode: 'video', answers: {}, asked: ['microphone', 'camera'], text: null },
    { mode: 'video', answers: { microphone: false }, asked: ['microphone'], text: kNoMicrophone },
    { mode: 'video', answers: { camera: false }, asked: ['microphone', 'camera'], text: kNoCamera },
    { mode: 'screen', answers: {}, asked: ['microphone', 'screen'], text: null },
    { mode: 'screen', answers: { screen: false }, asked: ['microphone', 'screen'], text: kNoScreen },
    { mode: 'video', answers: { camera: new Error('无法访问摄像头，访问权限被系统或浏览器阻止。') }, asked: ['microphone', 'camera'], text: '无法访问摄像头，访问权限被系统或浏览器阻止。' },
  ])('$mode with $answers asks $asked', async ({ mode, answers, asked, text }) => {
    const fake = nativeAnswering(answers)
    const failure = await failureOf(requestLivePermissions(fake.native, mode))
    expect(fake.asked).toEqual(asked)
    expect(failure).toEqual(text === null ? null : { title: kMediaUnavailable, text })
  })
})

describe('the streams', () => {
  const stream = {} as MediaStream
  const devices = (capture: LiveDevices['capture'], display: LiveDevices['native']['getDisplayMediaStream']): LiveDevices => ({
    native: { requestPermission: async () => true, getDisplaySources: async () => [], getDisplayMediaStream: display },
    capture,
  })

  it('video asks for sound and picture with the chosen microphone', async () => {
    const seen: MediaStreamConstraints[] = []
    const got = await cameraStream(devices(async (c) => (seen.push(c), stream), async () => stream), 'video', 'mic-2')
    expect(got).toBe(stream)
    expect(seen).toEqual([{ audio: { deviceId: 'mic-2', noiseSuppression: true, echoCancellation: true }, video: true }])
  })

  it('the screen is asked 1024 px wide with sound from the chosen microphone', async () => {
    const seen: unknown[] = []
    await screenStream(devices(async () => stream, async (options) => (seen.push(options), stream)), 'screen:0', 'mic-1')
    expect(seen).toEqual([{ width: 1024, audio: true, deviceId: 'screen:0', audioId: 'mic-1' }])
  })

  it.each([
    { what: 'a camera failure', run: (d: LiveDevices) => cameraStream(d, 'audio') },
    { what: 'a screen failure', run: (d: LiveDevices) => screenStream(d, 'screen:9') },
  ])('$what is "无法获取音视频设备" with the failure\'s text', async ({ run }) => {
    const failing = devices(
      async () => Promise.reject(new Error('麦克风无法启动')),
      async () => Promise.reject(new Error('麦克风无法启动')),
    )
    expect(await failureOf(run(failing))).toEqual({ title: kMediaFailed, text: '麦克风无法启动' })
  })

  it('a host text (a string) is shown as it is', async () => {
    const failing = devices(async () => stream, async () => Promise.reject('屏幕源无效'))
    expect(await failureOf(screenStream(failing, 'screen:9'))).toEqual({ title: kMediaFailed, text: '屏幕源无效' })
  })
})

// The live panel's start: the permissions a voice, video or screen conversation needs, asked in
// order, and the stream it shows. Framework-free; the panel (chat/screen/LivePanel.vue)
// shows the failures in its dialogs.

import { kMediaFailed, kMediaUnavailable, kNoCamera, kNoMicrophone, kNoScreen } from './liveTexts'
import { captureUserMedia } from './media'
import type { DisplaySource, NativeApiObject } from './native'

export type LiveMode = 'audio' | 'video' | 'screen'

export const kLiveModes: readonly LiveMode[] = ['audio', 'video', 'screen']

export { kConfirm, kMediaFailed, kMediaUnavailable, kNoCamera, kNoMicrophone, kNoScreen, liveEnglish, liveTexts } from './liveTexts'

/** A failure the panel shows in a dialog titled `title`, with `text` (a catalogue key or a host text). */
export class LiveFailure extends Error {
  constructor(
    readonly title: typeof kMediaUnavailable | typeof kMediaFailed,
    readonly text: string,
  ) {
    super(text)
    this.name = 'LiveFailure'
  }
}

function textOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}

const kSteps: Record<LiveMode, readonly (readonly [string, string])[]> = {
  audio: [['microphone', kNoMicrophone]],
  video: [
    ['microphone', kNoMicrophone],
    ['camera', kNoCamera],
  ],
  screen: [
    ['microphone', kNoMicrophone],
    ['screen', kNoScreen],
  ],
}

/**
 * Asks for what `mode` needs, in order: the microphone, then the camera (video) or the screen
 * (screen). A refusal or a failed request rejects with a LiveFailure titled kMediaUnavailable;
 * nothing after it is asked.
 */
export async function requestLivePermissions(native: Pick<NativeApiObject, 'requestPermission'>, mode: LiveMode): Promise<void> {
  for (const [permission, refused] of kSteps[mode]) {
    let granted: boolean
    try {
      granted = await native.requestPermission(permission)
    } catch (error) {
      throw new LiveFailure(kMediaUnavailable, textOf(error))
    }
    if (!granted) throw new LiveFailure(kMediaUnavailable, refused)
  }
}

export interface LiveDevices {
  native: Pick<NativeApiObject, 'requestPermission' | 'getDisplaySources' | 'getDisplayMediaStream'>
  capture: (constraints: MediaStreamConstraints) => Promise<MediaStream>
}

export const defaultLiveDevices = (native: LiveDevices['native']): LiveDevices => ({ native, capture: captureUserMedia })

/** The stream of a voice or video conversation; a failure rejects with a LiveFailure titled kMediaFailed. */
export async function cameraStream(devices: LiveDevices, mode: 'audio' | 'video', microphone?: string): Promise<MediaStream> {
  const audio: MediaTrackConstraints | boolean = microphone ? { deviceId: microphone, noiseSuppression: true, echoCancellation: true } : { noiseSuppression: true, echoCancellation: true }
  try {
    return await devices.capture(mode === 'video' ? { audio, video: true } : { audio })
  } catch (error) {
    throw new LiveFailure(kMediaFailed, textOf(error))
  }
}

/** The displays to choose from; none outside the desktop client (the browser asks itself). */
export async function displaySources(devices: LiveDevices): Promise<DisplaySource[]> {
  try {
    return await devices.native.getDisplaySources()
  } catch (error) {
    throw new LiveFailure(kMediaFailed, textOf(error))
  }
}

/** The screen stream of `display` (1024 px wide) with the microphone's sound. */
export async function screenStream(devices: LiveDevices, display: string | undefined, microphone?: string): Promise<MediaStream> {
  try {
    return await devices.native.getDisplayMediaStream({ width: 1024, audio: true, deviceId: display, audioId: microphone })
  } catch (error) {
    throw new LiveFailure(kMediaFailed, textOf(error))
  }
}

/** The microphones the user may choose from, with a label for each (the web view may hide the names). */
export async function microphones(media: Pick<MediaDevices, 'enumerateDevices'> | undefined, label: string): Promise<{ id: string; label: string }[]> {
  try {
    const devices = (await media?.enumerateDevices()) ?? []
    return devices
      .filter((device) => device.kind === 'audioinput' && device.deviceId !== '')
      .map((device, index) => ({ id: device.deviceId, label: device.label || `${label} ${index + 1}` }))
  } catch {
    return []
  }
}

export function stopStream(stream: MediaStream | null | undefined): void {
  for (const track of stream?.getTracks() ?? []) track.stop()
}

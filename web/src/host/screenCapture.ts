// Screen sharing in desktop mode: frames of `capture_frame` drawn on a canvas whose capture
// stream is the video. Paced by completion: the next frame is asked for 100 ms after the last
// one was drawn, so frames never overlap.
import { hostCommands } from './commands'
import { desktopCall, toArrayBuffer } from './ipc'
import { captureUserMedia } from './media'

export const kNoScreen = '没有可共享的屏幕，请在系统设置中允许屏幕录制'
export const kNoCanvasStream = '当前系统不支持屏幕共享视频流，请升级操作系统'
export const kFrameGapMs = 100

/**
 * Runs `frame` over and over, each run `gapMs` after the previous one settled, until stopped.
 * A failing run ends the loop and reports the failure. `stopped` is visible to `frame`, which
 * drops a frame that finished after the stop.
 */
export class FrameLoop {
  stopped = false
  private timer: ReturnType<typeof setTimeout> | undefined

  constructor(
    private readonly frame: (loop: FrameLoop) => Promise<void>,
    private readonly onFailure: (error: unknown) => void,
    private readonly gapMs = kFrameGapMs,
  ) {}

  /** The first frame; its failure is the caller's. */
  first(): Promise<void> {
    return this.frame(this)
  }

  /** Starts the loop after a drawn frame. */
  schedule(): void {
    if (this.stopped) return
    this.timer = setTimeout(() => {
      this.timer = undefined
      this.frame(this).then(
        () => this.schedule(),
        (error: unknown) => {
          if (!this.stopped) this.onFailure(error)
        },
      )
    }, this.gapMs)
  }

  stop(): void {
    this.stopped = true
    if (this.timer !== undefined) clearTimeout(this.timer)
    this.timer = undefined
  }
}

export interface ScreenStreamOptions {
  width: number
  audio: boolean
  deviceId?: string
  audioId?: string
}

async function decodeJpeg(bytes: ArrayBuffer): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }))
  try {
    const image = new Image()
    image.src = url
    await image.decode()
    return image
  } finally {
    URL.revokeObjectURL(url)
  }
}

/** The screen-capture stream of `getDisplayMediaStream` in desktop mode. */
export async function captureScreenStream(options: ScreenStreamOptions): Promise<MediaStream> {
  let source = options.deviceId
  if (!source) {
    const displays = await desktopCall('getDisplays')
    const first = Array.isArray(displays) ? displays[0] : undefined
    source = typeof first?.id === 'string' ? first.id : undefined
  }
  if (!source) throw new Error(kNoScreen)
  const canvas = document.createElement('canvas')
  const context = canvas.getContext('2d')
  if (!context || typeof canvas.captureStream !== 'function') throw new Error(kNoCanvasStream)
  const width = options.width || 2048
  const chosen = source
  const loop = new FrameLoop(
    async (current) => {
      const image = await decodeJpeg(toArrayBuffer(await hostCommands.captureFrame({ source: chosen, width })))
      if (current.stopped) return
      if (canvas.width !== image.naturalWidth || canvas.height !== image.naturalHeight) {
        canvas.width = image.naturalWidth
        canvas.height = image.naturalHeight
      }
      context.drawImage(image, 0, 0)
    },
    (error) => {
      console.error('屏幕共享已停止', error)
      track?.stop()
      track?.dispatchEvent(new Event('ended'))
    },
  )
  await loop.first()
  const video = canvas.captureStream(10)
  const track: MediaStreamTrack | undefined = video.getVideoTracks()[0]
  if (track) {
    const stopTrack = track.stop.bind(track)
    track.stop = () => {
      loop.stop()
      stopTrack()
    }
  }
  loop.schedule()
  if (!options.audio || video.getAudioTracks().length > 0) return video
  try {
    const microphone = await captureUserMedia({
      audio: { deviceId: options.audioId, noiseSuppression: true, echoCancellation: true },
    })
    return new MediaStream([...video.getVideoTracks(), ...microphone.getAudioTracks()])
  } catch (error) {
    for (const videoTrack of video.getVideoTracks()) videoTrack.stop()
    throw error
  }
}

// Microphone and camera: `captureUserMedia` with the page's own error texts, and the permission
// wrapper the desktop host needs on Linux (and Windows) before the web view may open a device.
import { desktopCall } from './ipc'

export const kNoMediaSupport = '当前环境不支持音视频采集，请使用支持的浏览器或桌面客户端。'

/** A media failure with the page's text; its name is one of the web platform's error names. */
export class MediaAccessError extends Error {
  constructor(message: string, name: string) {
    super(message)
    this.name = name
  }
}

interface Kind {
  key: 'audio' | 'video'
  device: MediaDeviceKind
  permission: 'microphone' | 'camera'
  label: string
}

const kKinds: readonly Kind[] = [
  { key: 'audio', device: 'audioinput', permission: 'microphone', label: '麦克风' },
  { key: 'video', device: 'videoinput', permission: 'camera', label: '摄像头' },
]

function requestedKinds(constraints: MediaStreamConstraints | undefined): Kind[] {
  return kKinds.filter((kind) => Boolean(constraints?.[kind.key]))
}

function platformString(): string {
  return globalThis.navigator?.platform ?? ''
}

/** Where the user allows the devices, by platform string. */
export function permissionHint(platform: string): string {
  if (/win/i.test(platform)) return 'Windows 设置 → 隐私和安全性 → 摄像头/麦克风中开启设备访问，并允许桌面应用访问'
  if (/mac/i.test(platform)) return 'macOS 系统设置 → 隐私与安全性 → 摄像头/麦克风中允许访问'
  return '系统或浏览器的摄像头/麦克风权限设置中允许访问'
}

const notFound = (labels: string) => `未检测到可用的${labels}，请连接设备，并检查设备是否已在系统中启用。`

/** The page's error for a failed getUserMedia. */
export function mapMediaError(error: unknown, constraints?: MediaStreamConstraints, platform = platformString()): Error {
  if (error instanceof MediaAccessError) return error
  const kinds = requestedKinds(constraints)
  const labels = kinds.length > 0 ? kinds.map((kind) => kind.label).join('或') : '音视频设备'
  const name = typeof error === 'object' && error !== null ? String((error as { name?: unknown }).name ?? '') : ''
  switch (name) {
    case 'NotFoundError':
    case 'DevicesNotFoundError':
      return new MediaAccessError(notFound(labels), 'NotFoundError')
    case 'NotAllowedError':
    case 'PermissionDeniedError':
      return new MediaAccessError(`无法访问${labels}，访问权限被系统或浏览器阻止。请在${permissionHint(platform)}。`, 'NotAllowedError')
    case 'NotReadableError':
    case 'TrackStartError':
      return new MediaAccessError(`${labels}无法启动，可能被其他应用占用，或设备、驱动出现异常。请关闭占用设备的应用后重试。`, 'NotReadableError')
    case 'OverconstrainedError':
    case 'ConstraintNotSatisfiedError':
      return new MediaAccessError(`所选${labels}不可用或不支持当前采集设置，请重新选择设备。`, 'OverconstrainedError')
    case 'AbortError':
      return new MediaAccessError(`${labels}采集已中断，请检查设备连接后重试。`, 'AbortError')
    default:
      if (error instanceof Error) return error
      if (typeof error === 'object' && error !== null && 'message' in error) return error as Error
      return new Error(String(error))
  }
}

async function permissionGranted(permission: string): Promise<boolean> {
  try {
    const status = await globalThis.navigator?.permissions?.query({ name: permission as PermissionName })
    return status?.state === 'granted'
  } catch {
    return false
  }
}

async function listDevices(media: MediaDevices): Promise<MediaDeviceInfo[] | undefined> {
  try {
    return await media.enumerateDevices()
  } catch {
    return undefined
  }
}

/** The labels of the `kinds` that `devices` has no device of. */
function missingLabels(devices: readonly MediaDeviceInfo[], kinds: readonly Kind[]): string[] {
  return kinds.filter((kind) => !devices.some((device) => device.kind === kind.device)).map((kind) => kind.label)
}

/**
 * getUserMedia with the page's texts; a missing device of a granted kind is named before asking.
 * WebKit answers a request for a kind it has no device of with "OverconstrainedError" (and an
 * empty constraint), whatever the constraints; the device list read after such a failure tells
 * that case apart (it lists one entry per kind that has devices even before a grant), and the
 * kinds without a device are named instead.
 */
export async function captureUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream> {
  const media = globalThis.navigator?.mediaDevices
  if (!media?.getUserMedia) throw new Error(kNoMediaSupport)
  const kinds = requestedKinds(constraints)
  const devices = await listDevices(media)
  if (devices) {
    const missing: string[] = []
    for (const kind of kinds) {
      if (devices.some((device) => device.kind === kind.device)) continue
      // Device lists are complete only once the permission was granted.
      if (await permissionGranted(kind.permission)) missing.push(kind.label)
    }
    if (missing.length > 0) throw new MediaAccessError(notFound(missing.join('和')), 'NotFoundError')
  }
  try {
    return await media.getUserMedia(constraints)
  } catch (error) {
    const mapped = mapMediaError(error, constraints)
    if (mapped.name === 'OverconstrainedError') {
      const after = await listDevices(media)
      const missing = after ? missingLabels(after, kinds) : []
      if (missing.length > 0) throw new MediaAccessError(notFound(missing.join('和')), 'NotFoundError')
    }
    throw mapped
  }
}

/**
 * Replaces `media.getUserMedia` by one that first asks the host for the camera and microphone
 * flags (shared per permission while a request is pending), so that the web view's permission
 * request is granted, then calls the original on the object it was called on and maps its
 * failure. `media` may be a prototype: every object inheriting from it then asks first.
 */
export function installMediaPermissionWrapper(
  media: MediaDevices,
  ask: (permission: string) => Promise<unknown> = (permission) => desktopCall('requestPermission', { permission }),
): void {
  const original = media.getUserMedia as (this: MediaDevices, constraints?: MediaStreamConstraints) => Promise<MediaStream>
  const pending = new Map<string, Promise<unknown>>()
  const request = (permission: string): Promise<unknown> => {
    let answer = pending.get(permission)
    if (!answer) {
      answer = ask(permission).finally(() => pending.delete(permission))
      pending.set(permission, answer)
    }
    return answer
  }
  const wrapped = async function (this: MediaDevices | undefined, constraints?: MediaStreamConstraints): Promise<MediaStream> {
    for (const kind of [...requestedKinds(constraints)].reverse()) {
      const allowed = await request(kind.permission)
      if (allowed === false) throw new MediaAccessError(`用户未允许使用${kind.label}`, 'NotAllowedError')
    }
    try {
      return await original.call(this ?? media, constraints)
    } catch (error) {
      throw mapMediaError(error, constraints)
    }
  }
  Object.defineProperty(media, 'getUserMedia', { value: wrapped, configurable: true, writable: true })
}

/**
 * Installs the wrapper where the desktop host needs it: Windows and Linux platform strings. It
 * goes on the prototype of `navigator.mediaDevices`: WebKit may drop that object's script
 * wrapper in a garbage collection and hand out a new one, which keeps nothing set on the old.
 */
export function setupMediaPermissions(platform = platformString()): void {
  const media = globalThis.navigator?.mediaDevices
  if (!/win|linux|x11/i.test(platform) || typeof media?.getUserMedia !== 'function') return
  const prototype = Object.getPrototypeOf(media) as MediaDevices | null
  installMediaPermissionWrapper(prototype && typeof prototype.getUserMedia === 'function' ? prototype : media)
}

import { afterEach, describe, expect, it, vi } from 'vitest'
import { captureUserMedia, installMediaPermissionWrapper, kNoMediaSupport, mapMediaError, MediaAccessError, setupMediaPermissions } from '../../src/host/media'

function named(name: string): Error {
  const error = new Error(`raw ${name}`)
  error.name = name
  return error
}

const kLinuxHint = '系统或浏览器的摄像头/麦克风权限设置中允许访问'

describe('mapMediaError', () => {
  it.each([
    ['NotFoundError', { audio: true }, 'NotFoundError', '未检测到可用的麦克风，请连接设备，并检查设备是否已在系统中启用。'],
    ['DevicesNotFoundError', { audio: true, video: true }, 'NotFoundError', '未检测到可用的麦克风或摄像头，请连接设备，并检查设备是否已在系统中启用。'],
    ['NotAllowedError', { video: true }, 'NotAllowedError', `无法访问摄像头，访问权限被系统或浏览器阻止。请在${kLinuxHint}。`],
    ['PermissionDeniedError', {}, 'NotAllowedError', `无法访问音视频设备，访问权限被系统或浏览器阻止。请在${kLinuxHint}。`],
    ['NotReadableError', { audio: true }, 'NotReadableError', '麦克风无法启动，可能被其他应用占用，或设备、驱动出现异常。请关闭占用设备的应用后重试。'],
    ['TrackStartError', { video: true }, 'NotReadableError', '摄像头无法启动，可能被其他应用占用，或设备、驱动出现异常。请关闭占用设备的应用后重试。'],
    ['OverconstrainedError', { video: true }, 'OverconstrainedError', '所选摄像头不可用或不支持当前采集设置，请重新选择设备。'],
    ['ConstraintNotSatisfiedError', { audio: true }, 'OverconstrainedError', '所选麦克风不可用或不支持当前采集设置，请重新选择设备。'],
    ['AbortError', { audio: true }, 'AbortError', '麦克风采集已中断，请检查设备连接后重试。'],
  ])('%s with %j on Linux → %s', (name, constraints, mappedName, message) => {
    const mapped = mapMediaError(named(name), constraints, 'Linux x86_64')
    expect(mapped).toBeInstanceOf(MediaAccessError)
    expect([mapped.name, mapped.message]).toEqual([mappedName, message])
  })

  it.each([
    ['Win32', 'Windows 设置 → 隐私和安全性 → 摄像头/麦克风中开启设备访问，并允许桌面应用访问'],
    ['MacIntel', 'macOS 系统设置 → 隐私与安全性 → 摄像头/麦克风中允许访问'],
    ['X11', kLinuxHint],
    ['', kLinuxHint],
  ])('the permission hint on %j', (platform, hint) => {
    expect(mapMediaError(named('NotAllowedError'), { audio: true }, platform).message).toContain(`请在${hint}。`)
  })

  it('passes a MediaAccessError and other errors on; wraps a text', () => {
    const own = new MediaAccessError('x', 'NotFoundError')
    const other = named('SecurityError')
    expect(mapMediaError(own)).toBe(own)
    expect(mapMediaError(other)).toBe(other)
    expect(mapMediaError('boom').message).toBe('boom')
  })
})

interface FakeMedia {
  devices: MediaDeviceKind[] | Error
  granted: string[]
  fail?: Error
}

function stubMedia(fake: FakeMedia) {
  const getUserMedia = vi.fn(async (constraints?: MediaStreamConstraints) => {
    if (fake.fail) throw fake.fail
    return { constraints, getTracks: () => [] } as unknown as MediaStream
  })
  vi.stubGlobal('navigator', {
    platform: 'Linux x86_64',
    mediaDevices: {
      getUserMedia,
      enumerateDevices: async () => {
        if (fake.devices instanceof Error) throw fake.devices
        return fake.devices.map((kind) => ({ kind }))
      },
    },
    permissions: { query: async ({ name }: { name: string }) => ({ state: fake.granted.includes(name) ? 'granted' : 'prompt' }) },
  })
  return getUserMedia
}

afterEach(() => vi.unstubAllGlobals())

describe('captureUserMedia', () => {
  it('fails without getUserMedia', async () => {
    vi.stubGlobal('navigator', {})
    await expect(captureUserMedia({ audio: true })).rejects.toThrow(kNoMediaSupport)
  })

  it.each([
    ['no devices, both granted', { devices: [], granted: ['microphone', 'camera'] }, '未检测到可用的麦克风和摄像头，请连接设备，并检查设备是否已在系统中启用。'],
    ['no camera, granted', { devices: ['audioinput'], granted: ['camera'] }, '未检测到可用的摄像头，请连接设备，并检查设备是否已在系统中启用。'],
  ] as const)('%s: NotFoundError before asking', async (_name, fake, message) => {
    const getUserMedia = stubMedia({ ...fake, devices: [...fake.devices], granted: [...fake.granted] })
    const failure = await captureUserMedia({ audio: true, video: true }).catch((e: Error) => e)
    expect([(failure as Error).name, (failure as Error).message]).toEqual(['NotFoundError', message])
    expect(getUserMedia).not.toHaveBeenCalled()
  })

  it.each([
    ['devices missing but not granted (the list may be incomplete)', { devices: [], granted: [] }],
    ['device list unreadable', { devices: new Error('x'), granted: ['microphone'] }],
  ] as const)('%s: asks getUserMedia', async (_name, fake) => {
    const getUserMedia = stubMedia({ ...fake, granted: [...fake.granted] } as FakeMedia)
    await captureUserMedia({ audio: true })
    expect(getUserMedia).toHaveBeenCalledOnce()
  })

  it('maps a getUserMedia failure', async () => {
    stubMedia({ devices: ['audioinput'], granted: [], fail: named('NotReadableError') })
    await expect(captureUserMedia({ audio: true })).rejects.toMatchObject({ name: 'NotReadableError' })
  })

  // WebKit refuses a kind it has no device of with "OverconstrainedError", permission or not;
  // its device list, which shows one entry per kind that has devices, tells that case apart.
  const overconstrained = () => Object.assign(named('OverconstrainedError'), { constraint: '' })
  it.each([
    ['no device at all, voice', [], { audio: true }, 'NotFoundError', '未检测到可用的麦克风，请连接设备，并检查设备是否已在系统中启用。'],
    ['no device at all, video', [], { audio: true, video: true }, 'NotFoundError', '未检测到可用的麦克风和摄像头，请连接设备，并检查设备是否已在系统中启用。'],
    ['a microphone but no camera', ['audioinput'], { audio: true, video: true }, 'NotFoundError', '未检测到可用的摄像头，请连接设备，并检查设备是否已在系统中启用。'],
    ['a microphone that does not take the settings', ['audioinput'], { audio: { deviceId: { exact: 'gone' } } }, 'OverconstrainedError', '所选麦克风不可用或不支持当前采集设置，请重新选择设备。'],
    ['the device list unreadable', new Error('x'), { audio: true }, 'OverconstrainedError', '所选麦克风不可用或不支持当前采集设置，请重新选择设备。'],
  ] as const)('an overconstrained failure with %s', async (_name, devices, constraints, name, message) => {
    stubMedia({ devices: devices instanceof Error ? devices : [...devices], granted: [], fail: overconstrained() })
    const failure = (await captureUserMedia(constraints as MediaStreamConstraints).catch((e: Error) => e)) as Error
    expect([failure.name, failure.message]).toEqual([name, message])
  })

  it('names the missing microphone also when the permission wrapper mapped the failure first', async () => {
    const getUserMedia = stubMedia({ devices: [], granted: [], fail: overconstrained() })
    const media = (globalThis.navigator as Navigator).mediaDevices
    installMediaPermissionWrapper(media, async () => true)
    expect(media.getUserMedia).not.toBe(getUserMedia)
    await expect(captureUserMedia({ audio: true })).rejects.toMatchObject({
      name: 'NotFoundError',
      message: '未检测到可用的麦克风，请连接设备，并检查设备是否已在系统中启用。',
    })
  })
})

describe('the media permission wrapper', () => {
  it('asks camera then microphone, shares a pending request, then opens the device', async () => {
    const original = vi.fn(async () => ({}) as MediaStream)
    const media = { getUserMedia: original } as unknown as MediaDevices
    const asked: string[] = []
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    installMediaPermissionWrapper(media, async (permission) => {
      asked.push(permission)
      await gate
      return true
    })
    const first = media.getUserMedia({ audio: true, video: true })
    const second = media.getUserMedia({ video: true })
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(asked).toEqual(['camera'])
    release()
    await Promise.all([first, second])
    expect(asked).toEqual(['camera', 'microphone'])
    expect(original).toHaveBeenCalledTimes(2)
    await media.getUserMedia({ video: true })
    expect(asked).toEqual(['camera', 'microphone', 'camera'])
  })

  it.each([
    [{ video: true }, false, '用户未允许使用摄像头'],
    [{ audio: true }, false, '用户未允许使用麦克风'],
  ])('%j refused by the host: NotAllowedError %s', async (constraints, answer, message) => {
    const original = vi.fn()
    const media = { getUserMedia: original } as unknown as MediaDevices
    installMediaPermissionWrapper(media, async () => answer)
    await expect(media.getUserMedia(constraints)).rejects.toMatchObject({ name: 'NotAllowedError', message })
    expect(original).not.toHaveBeenCalled()
  })

  it('on a prototype, asks first for every object made from it, which the original is called on', async () => {
    // As WebKit may hand out a new `navigator.mediaDevices` object after a garbage collection.
    const seen: unknown[] = []
    class Devices {
      async getUserMedia(this: Devices, _constraints?: MediaStreamConstraints): Promise<MediaStream> {
        seen.push(this)
        return {} as MediaStream
      }
    }
    const asked: string[] = []
    installMediaPermissionWrapper(Devices.prototype as unknown as MediaDevices, async (permission) => {
      asked.push(permission)
      return true
    })
    const [first, second] = [new Devices(), new Devices()]
    await first.getUserMedia({ audio: true })
    await second.getUserMedia({ video: true })
    expect(asked).toEqual(['microphone', 'camera'])
    expect(seen).toEqual([first, second])
    expect(seen[0]).toBe(first)
  })

  it('is set up on the prototype of navigator.mediaDevices, so a new object of it keeps it', () => {
    class Devices {
      async getUserMedia(): Promise<MediaStream> {
        return {} as MediaStream
      }
    }
    const plain = Devices.prototype.getUserMedia
    vi.stubGlobal('navigator', {
      platform: 'Linux x86_64',
      get mediaDevices() {
        return new Devices()
      },
    })
    setupMediaPermissions()
    expect(Devices.prototype.getUserMedia).not.toBe(plain)
    expect(Object.getOwnPropertyNames(new Devices())).toEqual([])
  })

  it('a failed host call rejects with the host text; a device failure is mapped', async () => {
    const media = { getUserMedia: async () => Promise.reject(named('NotFoundError')) } as unknown as MediaDevices
    let fail = true
    installMediaPermissionWrapper(media, async () => {
      if (fail) throw '窗口不存在'
      return true
    })
    await expect(media.getUserMedia({ audio: true })).rejects.toBe('窗口不存在')
    fail = false
    await expect(media.getUserMedia({ audio: true })).rejects.toMatchObject({ name: 'NotFoundError' })
  })
})

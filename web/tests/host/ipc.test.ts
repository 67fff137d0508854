import { runInNewContext } from 'node:vm'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { IpcChannel, desktopCall, invoke, kInvalidBinary, listenEvent, toArrayBuffer } from '../../src/host/ipc'
import { kNoHost } from '../../src/host/internals'
import { FakeHost, settle } from './fakeHost'

afterEach(() => FakeHost.uninstall())

describe('invoke', () => {
  it('passes the command and arguments to the shim and answers its result', async () => {
    const host = new FakeHost().on('bridge_info', () => ({ running: true })).install()
    await expect(invoke('bridge_info', { retry: true })).resolves.toEqual({ running: true })
    expect(host.calls).toEqual([{ cmd: 'bridge_info', args: { retry: true } }])
  })

  it('rejects with the host error text as a string', async () => {
    new FakeHost()
      .on('desktop_call', () => {
        throw '不支持的桌面接口: nope'
      })
      .install()
    // @ts-expect-error: a name outside the table fails the type check; the host refuses it too.
    await expect(desktopCall('nope')).rejects.toBe('不支持的桌面接口: nope')
  })

  it('wraps desktop operations as desktop_call {name, data}', async () => {
    const host = new FakeHost().on('desktop_call', () => true).install()
    await desktopCall('setTheme', { theme: 'dark' })
    await desktopCall('quit')
    expect(host.calls.map((c) => c.args)).toEqual([
      { name: 'setTheme', data: { theme: 'dark' } },
      { name: 'quit', data: {} },
    ])
  })

  it('rejects outside the desktop host', async () => {
    await expect(invoke('bridge_info')).rejects.toBe(kNoHost)
  })
})

describe('toArrayBuffer', () => {
  it.each([
    ['an ArrayBuffer', new Uint8Array([1, 2, 3]).buffer, [1, 2, 3]],
    ['a view into part of a buffer', new Uint8Array([9, 1, 2, 9]).subarray(1, 3), [1, 2]],
    ['a DataView', new DataView(new Uint8Array([7, 8]).buffer), [7, 8]],
    ['an array of bytes', [0, 255, 16], [0, 255, 16]],
    ['an empty array', [], []],
    ['a buffer of another realm', runInNewContext('new Uint8Array([4, 5]).buffer'), [4, 5]],
  ])('accepts %s', (_name, value, bytes) => {
    expect([...new Uint8Array(toArrayBuffer(value))]).toEqual(bytes)
  })

  it('returns an ArrayBuffer unchanged', () => {
    const buffer = new ArrayBuffer(4)
    expect(toArrayBuffer(buffer)).toBe(buffer)
  })

  it.each([
    ['a number out of range', [1, 256]],
    ['a fraction', [1.5]],
    ['a negative number', [-1]],
    ['a string', 'abc'],
    ['an object', { 0: 1 }],
    ['null', null],
  ])('refuses %s', (_name, value) => {
    expect(() => toArrayBuffer(value)).toThrow(kInvalidBinary)
  })
})

describe('IpcChannel', () => {
  it('serialises to the channel marker', () => {
    const host = new FakeHost().install()
    const channel = new IpcChannel()
    expect(JSON.stringify({ onProgress: channel })).toBe(`{"onProgress":"__CHANNEL__:${channel.id}"}`)
    expect(host.callbacks.has(channel.id)).toBe(true)
  })

  it('delivers in index order and unregisters at the end mark', () => {
    const host = new FakeHost().install()
    const seen: string[] = []
    const channel = new IpcChannel<string>((m) => seen.push(m))
    const send = (payload: unknown) => host.runCallback(channel.id, payload)
    send({ index: 2, message: 'c' })
    send({ index: 4, end: true })
    expect(seen).toEqual([])
    send({ index: 0, message: 'a' })
    expect(seen).toEqual(['a'])
    send({ index: 3, message: 'd' })
    expect(channel.ended).toBe(false)
    send({ index: 1, message: 'b' })
    expect(seen).toEqual(['a', 'b', 'c', 'd'])
    expect(channel.ended).toBe(true)
    expect(host.callbacks.has(channel.id)).toBe(false)
  })

  it('keeps the registration while messages before the end mark are missing', () => {
    const host = new FakeHost().install()
    const seen: number[] = []
    const channel = new IpcChannel<number>((m) => seen.push(m))
    host.runCallback(channel.id, { index: 1, end: true })
    expect(host.callbacks.has(channel.id)).toBe(true)
    host.runCallback(channel.id, { index: 0, message: 5 })
    expect(seen).toEqual([5])
    expect(host.callbacks.has(channel.id)).toBe(false)
  })

  it('ignores a repeated index', () => {
    const host = new FakeHost().install()
    const seen: string[] = []
    const channel = new IpcChannel<string>((m) => seen.push(m))
    host.runCallback(channel.id, { index: 0, message: 'a' })
    host.runCallback(channel.id, { index: 0, message: 'again' })
    host.runCallback(channel.id, { index: 1, message: 'b' })
    expect(seen).toEqual(['a', 'b'])
  })

  it('rethrows a handler exception asynchronously and goes on', async () => {
    vi.useFakeTimers()
    try {
      const host = new FakeHost().install()
      const seen: number[] = []
      const channel = new IpcChannel<number>((m) => {
        seen.push(m)
        if (m === 1) throw new Error('boom')
      })
      host.runCallback(channel.id, { index: 0, message: 1 })
      host.runCallback(channel.id, { index: 1, message: 2 })
      expect(seen).toEqual([1, 2])
      expect(() => vi.runAllTimers()).toThrow('boom')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('listenEvent', () => {
  it('registers the handler, listens, and unlistens with the event id', async () => {
    const host = new FakeHost().on('plugin:event|listen', () => 42).on('plugin:event|unlisten', () => null).install()
    const payloads: unknown[] = []
    const unlisten = await listenEvent<{ n: number }>('download', (event) => payloads.push(event.payload))
    const listen = host.calls[0]!.args as { event: string; target: unknown; handler: number }
    expect(listen.event).toBe('download')
    expect(listen.target).toEqual({ kind: 'Any' })
    host.runCallback(listen.handler, { event: 'download', id: 42, payload: { n: 1 } })
    expect(payloads).toEqual([{ n: 1 }])
    await unlisten()
    expect(host.callbacks.has(listen.handler)).toBe(false)
    expect(host.calls[1]).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'download', eventId: 42 } })
  })

  it('drops the handler when the host refuses to listen', async () => {
    const host = new FakeHost()
      .on('plugin:event|listen', () => {
        throw 'denied'
      })
      .install()
    await expect(listenEvent('x', () => {})).rejects.toBe('denied')
    await settle()
    expect(host.callbacks.size).toBe(0)
  })
})

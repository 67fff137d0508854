// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ProjectRuntime } from '../../src/runtime/projectRuntime'
import { kMarkerPrefix, kMaxMarkerBody, scanOutput } from '../../src/runtime/portMarkers'
import { setLanguage } from '../../src/shared/appSetting'
import { chineseTopWindow, installPage, runtimeClock, settle, type Page } from './memoryBridge'

let page: Page
let top: Window
let runtime: ProjectRuntime
let ports: unknown[][]

beforeAll(() => {
  top = chineseTopWindow()
})

afterAll(() => {
  setLanguage('system')
})

beforeEach(async () => {
  page = installPage(top)
  runtime = await ProjectRuntime.boot('markers', 'Markers', undefined, 'markers', true, { window: top, clock: runtimeClock(page.clock) })
  ports = []
  runtime.on('port', (...args) => ports.push(args))
})

afterEach(async () => {
  await runtime.teardown(false)
  const globals = top as Window & { __QVX_NODE_RUNTIMES__?: unknown; __QVX_BRIDGE_CLIENT__?: unknown }
  delete globals.__QVX_NODE_RUNTIMES__
  delete globals.__QVX_BRIDGE_CLIENT__
})

const marker = (port: number, state: string, host = '127.0.0.1') => `${kMarkerPrefix}${port};${state};${host}\x07`
const encode = (text: string) => [...new TextEncoder().encode(text)]

/** A process of the runtime whose output is collected as it arrives. */
async function process() {
  const handle = await runtime.spawn('node', ['server.js'])
  const received: string[] = []
  const reading = (async () => {
    const reader = handle.output.getReader()
    for (let next = await reader.read(); !next.done; next = await reader.read()) received.push(next.value)
  })()
  const feed = (bytes: number[]) => runtime.receive({ type: 'output', id: handle.id, bytes })
  const exit = async () => {
    runtime.receive({ type: 'exit', id: handle.id, code: 0 })
    await reading
    return received.join('')
  }
  return { feed, exit, received, handle }
}

describe('port markers in process output', () => {
  const text = `é${marker(3000, 'open')}x${marker(3001, 'open', '[::1]')}€`
  const bytes = encode(text)

  it.each([...Array(bytes.length + 1).keys()])('cuts both markers when the output splits at byte %i', async (at) => {
    const { feed, exit } = await process()
    feed(bytes.slice(0, at))
    feed(bytes.slice(at))
    expect(await exit()).toBe('éx€')
    expect(ports).toEqual([
      [3000, 'open', 'http://127.0.0.1:3000'],
      [3001, 'open', 'http://[::1]:3001'],
      [3000, 'close', 'http://127.0.0.1:3000'],
      [3001, 'close', 'http://[::1]:3001'],
    ])
  })

  it.each([
    ['a colour sequence', '\x1b[31mred\x1b[0m'],
    ['another OSC', '\x1b]778;desktop-port;80;open;127.0.0.1\x07'],
    ['a host that is not loopback', marker(80, 'open', '10.0.0.1')],
    ['an unknown state', marker(80, 'opened')],
    ['a port that is not decimal', `${kMarkerPrefix}0x50;open;127.0.0.1\x07`],
    ['a prefix cut by BEL', `${kMarkerPrefix}80\x07 after`],
    ['a body over the limit', `${kMarkerPrefix}${'0'.repeat(kMaxMarkerBody)}80;open;127.0.0.1\x07`],
    ['a bare ESC at the end', 'done\x1b'],
  ])('passes %s on unchanged', async (_name, output) => {
    const { feed, exit } = await process()
    feed(encode(output))
    expect(await exit()).toBe(output)
    expect(ports).toEqual([])
  })

  it('holds an ESC back only until the next output shows it starts no marker', async () => {
    const { feed, received, exit } = await process()
    feed(encode('done\x1b'))
    await settle()
    expect(received).toEqual(['done'])
    feed(encode('[0m'))
    await settle()
    expect(received).toEqual(['done', '\x1b[0m'])
    expect(await exit()).toBe('done\x1b[0m')
  })

  it('delivers 10 KiB written after an unterminated prefix without waiting for the exit', async () => {
    const { feed, received, exit } = await process()
    const start = `${kMarkerPrefix}3000;open;`
    const filler = 'x'.repeat(1024)
    feed(encode(start))
    for (let i = 0; i < 10; i++) feed(encode(filler))
    await settle()
    expect(received.join('')).toBe(start + filler.repeat(10))
    expect(await exit()).toBe(start + filler.repeat(10))
    expect(ports).toEqual([])
  })
})

describe('scanOutput', () => {
  it.each([
    ['a body of the limit is held', kMaxMarkerBody, true],
    ['a body one byte over is passed on', kMaxMarkerBody + 1, false],
  ])('%s', (_name, length, held) => {
    const text = `ok${kMarkerPrefix}${'1'.repeat(length)}`
    const scanned = scanOutput(text)
    expect(scanned.pending).toBe(held ? text.slice(2) : '')
    expect(scanned.output).toBe(held ? 'ok' : text)
  })

  it('measures the body in UTF-8 bytes', () => {
    const body = 'é'.repeat(kMaxMarkerBody / 2 + 1)
    expect(scanOutput(kMarkerPrefix + body).pending).toBe('')
    expect(scanOutput(kMarkerPrefix + 'é'.repeat(kMaxMarkerBody / 2)).pending).toBe(kMarkerPrefix + 'é'.repeat(kMaxMarkerBody / 2))
  })

  it.each([...Array(kMarkerPrefix.length).keys()].map((n) => n + 1))('holds a prefix of %i characters', (n) => {
    expect(scanOutput(`x${kMarkerPrefix.slice(0, n)}`)).toEqual({ output: 'x', markers: [], pending: kMarkerPrefix.slice(0, n) })
  })
})

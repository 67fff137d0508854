import { describe, expect, it } from 'vitest'
import {
  PreviewState,
  deviceLabel,
  deviceZoom,
  kDevices,
  previewAddress,
  stepZoom,
  zoomPercent,
} from '../../src/workspace/preview/preview'

describe('preview', () => {
  it('lists the devices with their sizes and starting zoom', () => {
    expect(kDevices.map((d) => [deviceLabel(d), deviceZoom(d)])).toEqual([
      ['Responsive', 0.6],
      ['Desktop (1920×1080)', 0.6],
      ['Desktop (1440×900)', 0.6],
      ['Laptop (1366×768)', 0.6],
      ['iPad Pro (1024×1366)', 0.7],
      ['iPad (768×1024)', 0.7],
      ['iPhone 16 (390×844)', 0.8],
      ['Pixel 9 (384×854)', 0.8],
    ])
  })

  it.each([
    [1, 1, 1.1],
    [0.3, -1, 0.2],
    [0.2, -1, 0.2],
    [1.95, 1, 2],
    [2, 1, 2],
    [0.7, -1, 0.6],
  ])('zoom %s moved %s step(s) is %s', (zoom, steps, expected) => {
    expect(stepZoom(zoom, steps)).toBe(expected)
  })

  it('shows the zoom in percent', () => {
    expect(zoomPercent(stepZoom(0.6, 1))).toBe('70%')
  })

  it.each([
    ['', 'http://127.0.0.1:5173/'],
    ['about', 'http://127.0.0.1:5173/about'],
    ['/a?b=1', 'http://127.0.0.1:5173/a?b=1'],
  ])('address %j', (path, expected) => {
    expect(previewAddress('http://127.0.0.1:5173', path)).toBe(expected)
  })

  it('previews the last opened port and clears on any close', () => {
    const state = new PreviewState()
    expect(state.apply(5173, 'open', 'http://127.0.0.1:5173')).toBe(true)
    expect(state.apply(3000, 'open', 'http://127.0.0.1:3000')).toBe(true)
    expect(state.current).toEqual({ port: 3000, url: 'http://127.0.0.1:3000' })
    state.apply(5173, 'close', 'http://127.0.0.1:5173')
    expect(state.current).toBeUndefined()
  })

  it('never frames a server that is not on the loopback address', () => {
    const state = new PreviewState()
    expect(state.apply(80, 'open', 'http://example.com:80')).toBe(false)
    expect(state.apply(80, 'open', 'javascript:alert(1)')).toBe(false)
    expect(state.current).toBeUndefined()
  })
})

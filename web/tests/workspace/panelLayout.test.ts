import { describe, expect, it } from 'vitest'
import { keySize } from '../../src/components/splitter'
import { clampColumn, clampTerminal, columnMax, columnMin, loadColumn, saveColumn } from '../../src/workspace/panelLayout'
import { memoryStore } from '../../src/workspace/unsynced'

describe('file column', () => {
  it.each([
    [undefined, 630, 140], [1000, 640, 140], [400, 250, 140], [250, 100, 100], [100, 0, 0], [790.9, 640, 140],
  ])('panel %s: max %s, min %s', (width, max, min) => {
    expect(columnMax(width)).toBe(max)
    expect(columnMin(width)).toBe(min)
  })

  it.each([
    ['ArrowLeft', 260, 240], ['ArrowRight', 260, 280], ['ArrowLeft', 150, 140], ['ArrowRight', 630, 630], ['Home', 300, 140], ['End', 300, 630], ['a', 300, null],
  ])('%s on its separator from %s gives %s', (key, width, result) => {
    expect(keySize(key as string, width as number, { min: columnMin(), max: columnMax() }, 'before')).toBe(result)
  })

  it('clamps and keeps visibility and width per project', () => {
    expect(clampColumn(5000, 1000)).toBe(640)
    const store = memoryStore()
    expect(loadColumn(store, 'p')).toEqual({ visible: true, width: 260 })
    saveColumn(store, 'p', { visible: false, width: 300 })
    expect(store.getItem('codebody_file_tree:p')).toBe('{"visible":false,"width":300}')
    expect(loadColumn(store, 'p')).toEqual({ visible: false, width: 300 })
    store.setItem('codebody_file_tree:q', 'not json')
    expect(loadColumn(store, 'q')).toEqual({ visible: true, width: 260 })
  })

  it.each([[10, 600, 37], [300, 600, 300], [900, 600, 510], [100, 100, 37]])('terminal %s in a panel of %s is %s', (height, panel, result) => {
    expect(clampTerminal(height, panel)).toBe(result)
  })
})

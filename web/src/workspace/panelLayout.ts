// Sizes of the panel's file column and terminal area, and where the column's are kept.

import { clampSize } from '../components/splitter'
import type { KeyValueStore } from './unsynced'

export const kFileTreeKey = 'codebody_file_tree:'
export const kDefaultColumn = 260
export const kUnmeasuredWidth = 780
export const kTerminalDefault = 200
export const kTerminalMinimised = 37

export interface ColumnLayout {
  visible: boolean
  width: number
}

export function columnMax(panelWidth?: number): number {
  return Math.max(0, Math.min(640, Math.floor((panelWidth ?? kUnmeasuredWidth) - 150)))
}

export function columnMin(panelWidth?: number): number {
  return Math.min(140, columnMax(panelWidth))
}

export function clampColumn(width: number, panelWidth?: number): number {
  return clampSize(width, { min: columnMin(panelWidth), max: columnMax(panelWidth) })
}

export function loadColumn(store: KeyValueStore, project: string): ColumnLayout {
  try {
    const saved = JSON.parse(store.getItem(kFileTreeKey + project) ?? 'null') as Partial<ColumnLayout> | null
    return {
      visible: typeof saved?.visible === 'boolean' ? saved.visible : true,
      width: typeof saved?.width === 'number' && Number.isFinite(saved.width) ? saved.width : kDefaultColumn,
    }
  } catch {
    return { visible: true, width: kDefaultColumn }
  }
}

export function saveColumn(store: KeyValueStore, project: string, layout: ColumnLayout): void {
  try {
    store.setItem(kFileTreeKey + project, JSON.stringify({ visible: layout.visible, width: layout.width }))
  } catch (error) {
    console.error('saving the file column failed', error)
  }
}

export function terminalMax(panelHeight: number): number {
  return Math.max(kTerminalMinimised, panelHeight - 90)
}

export function clampTerminal(height: number, panelHeight: number): number {
  return Math.min(terminalMax(panelHeight), Math.max(kTerminalMinimised, Math.round(height)))
}

export function isTerminalMinimised(height: number): boolean {
  return height <= kTerminalMinimised
}

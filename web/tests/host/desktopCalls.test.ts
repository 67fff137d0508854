import { describe, expect, it } from 'vitest'
import { DesktopCall, MobileCall } from '../../src/host/desktopCalls'
import { hostTableNames } from '../support/hostTables'

const hostNames = () => hostTableNames('src/app/desktop_call.cpp', 'kOperations')

describe('the page desktop call table', () => {
  it('names exactly the operations of the host table, in its order', () => {
    const names = hostNames()
    expect(names).toHaveLength(21)
    expect(Object.values(DesktopCall)).toEqual(names)
  })

  it('holds no name of the host table among the mobile-host operations (the desktop host refuses those)', () => {
    const names = new Set(hostNames())
    expect(Object.values(MobileCall).filter((name) => names.has(name))).toEqual([])
  })

  it('keys every operation by its own name', () => {
    for (const [key, name] of [...Object.entries(DesktopCall), ...Object.entries(MobileCall)]) expect(key).toBe(name)
  })
})

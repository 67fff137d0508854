import { describe, expect, it } from 'vitest'
import { RuntimeAction } from '../../src/bridge/runtimeActions'
import { hostTableNames } from '../support/hostTables'

describe('the page runtime action table', () => {
  it('names exactly the actions of the host dispatch table, in its order', () => {
    const names = hostTableNames('src/node_runtime/dispatch.cpp', 'kActions')
    expect(names).toHaveLength(25)
    expect(Object.values(RuntimeAction)).toEqual(names)
  })
})

import { describe, expect, it } from 'vitest'
import { useDeleteConfirm } from '../../src/chat/deleteConfirm'

function setup(deletable = (_id: string) => true) {
  const removed: string[] = []
  const confirm = useDeleteConfirm({ remove: async (id) => void removed.push(id), deletable })
  return { confirm, removed }
}

describe('useDeleteConfirm', () => {
  it('"×" only asks; 删除 deletes the conversation asked about, once', async () => {
    const { confirm, removed } = setup()
    confirm.ask('s1')
    expect(removed).toEqual([])
    expect(confirm.asking.value).toBe('s1')
    await confirm.confirm()
    await confirm.confirm()
    expect(removed).toEqual(['s1'])
    expect(confirm.asking.value).toBeUndefined()
  })

  it.each([
    ['取消 or Escape', (c: ReturnType<typeof useDeleteConfirm>) => c.cancel()],
    ['the conversation left the list', (c: ReturnType<typeof useDeleteConfirm>) => c.follow(['s2'])],
  ])('%s drops the question and deletes nothing', async (_name, drop) => {
    const { confirm, removed } = setup()
    confirm.ask('s1')
    drop(confirm)
    await confirm.confirm()
    expect(removed).toEqual([])
  })

  it('asking about another row moves the question there', async () => {
    const { confirm, removed } = setup()
    confirm.ask('s1')
    confirm.ask('s2')
    confirm.follow(['s1', 's2'])
    await confirm.confirm()
    expect(removed).toEqual(['s2'])
  })

  it('a conversation whose turn runs is neither asked about nor deleted', async () => {
    let running = false
    const { confirm, removed } = setup(() => !running)
    running = true
    confirm.ask('s1')
    expect(confirm.asking.value).toBeUndefined()
    running = false
    confirm.ask('s1')
    running = true
    await confirm.confirm()
    expect(removed).toEqual([])
  })
})

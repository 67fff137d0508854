// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { reportPageShown } from '../../src/host/pageShown'
import { FakeHost } from './fakeHost'

afterEach(() => FakeHost.uninstall())

const shownCall = { cmd: 'desktop_call', args: { name: 'pageShown', data: {} } }

describe('the page-shown report', () => {
  it('tells the host once the first view is ready, not before', async () => {
    const host = new FakeHost().on('desktop_call', () => true).install()
    let ready = (): void => {}
    const reported = reportPageShown(new Promise<void>((resolve) => (ready = resolve)))
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(host.calls).toEqual([])
    ready()
    await reported
    expect(host.calls).toEqual([shownCall])
  })

  it('reports after a failed first navigation too, and only logs a failed call', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const host = new FakeHost()
      .on('desktop_call', () => {
        throw '应用正在退出'
      })
      .install()
    await reportPageShown(Promise.reject(new Error('no route')))
    expect(host.calls).toEqual([shownCall])
    expect(errors).toHaveBeenCalled()
    errors.mockRestore()
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FrameLoop, kFrameGapMs } from '../../src/host/screenCapture'
import { formatBytes, initialOverlay, UpdateFlow, updatePercentage, versionLabel, type UpdateDialog } from '../../src/host/update'
import { chatExportFileName, checkForUpdate, clientInfo } from '../../src/service/updateCheck'

function deferred<T = void>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

describe('screen capture pacing', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  // A frame: ask the host (pending until the test answers), then draw unless stopped.
  function harness() {
    const requests: ReturnType<typeof deferred<void>>[] = []
    const events: string[] = []
    const failures: unknown[] = []
    const loop = new FrameLoop(
      async (current) => {
        const answer = deferred()
        requests.push(answer)
        events.push(`ask@${Date.now()}`)
        await answer.promise
        if (current.stopped) {
          events.push('dropped')
          return
        }
        events.push(`draw@${Date.now()}`)
      },
      (error) => failures.push(error),
    )
    return { loop, requests, events, failures }
  }

  it('asks for the next frame 100 ms after the last one was drawn, never while one is in flight', async () => {
    vi.setSystemTime(0)
    const { loop, requests, events } = harness()
    const first = loop.first()
    requests[0]!.resolve()
    await first
    loop.schedule()
    await vi.advanceTimersByTimeAsync(kFrameGapMs - 1)
    expect(requests).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(requests).toHaveLength(2)
    // A slow frame: nothing else is asked for while it is out.
    await vi.advanceTimersByTimeAsync(450)
    expect(requests).toHaveLength(2)
    requests[1]!.resolve()
    await vi.advanceTimersByTimeAsync(0)
    await vi.advanceTimersByTimeAsync(kFrameGapMs)
    expect(requests).toHaveLength(3)
    expect(events).toEqual(['ask@0', 'draw@0', 'ask@100', 'draw@550', 'ask@650'])
    loop.stop()
  })

  it('a stop drops the frame in flight and asks for no more', async () => {
    const { loop, requests, events } = harness()
    loop.schedule()
    await vi.advanceTimersByTimeAsync(kFrameGapMs)
    expect(requests).toHaveLength(1)
    loop.stop()
    requests[0]!.resolve()
    await vi.advanceTimersByTimeAsync(1000)
    expect(events.at(-1)).toBe('dropped')
    expect(requests).toHaveLength(1)
  })

  it('a stop while waiting clears the timer', async () => {
    const { loop, requests } = harness()
    loop.schedule()
    loop.stop()
    await vi.advanceTimersByTimeAsync(1000)
    expect(requests).toHaveLength(0)
  })

  it('a failing frame ends the loop and is reported once', async () => {
    const { loop, requests, failures } = harness()
    loop.schedule()
    await vi.advanceTimersByTimeAsync(kFrameGapMs)
    requests[0]!.reject('屏幕已断开')
    await vi.advanceTimersByTimeAsync(1000)
    expect(failures).toEqual(['屏幕已断开'])
    expect(requests).toHaveLength(1)
  })
})

describe('update percentage and sizes', () => {
  it.each([
    [0, null, false, 0],
    [500, null, false, 0],
    [0, 1000, false, 0],
    [505, 1000, false, 50],
    [999, 1000, false, 99],
    [1000, 1000, false, 99],
    [2000, 1000, false, 99],
    [1000, 1000, true, 100],
    [0, null, true, 100],
    [5, 0, false, 0],
  ])('%d of %j, finished %s → %d%%', (downloaded, total, finished, percent) => {
    expect(updatePercentage({ downloaded, total, finished })).toBe(percent)
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it.each([
    [undefined, 'Web'],
    [{ platform: '', arch: '' }, 'Web'],
    [{ platform: 'linux', arch: 'x64' }, 'LINUX · X64'],
    [{ platform: 'linux', version: '3.8.3', arch: 'x64' }, '3.8.3 · LINUX · X64'],
    [{ platform: 'web', version: '3.8.3', arch: '' }, '3.8.3 · WEB'],
    [{ platform: 'web', arch: '' }, 'WEB'],
  ])('version row for %j: %s', (info, label) => {
    expect(versionLabel(info)).toBe(label)
  })

  it('chat export file name: lower-cased device id, date without zero padding', () => {
    expect(chatExportFileName('LINUX_AB-CD', new Date(2026, 0, 5))).toBe('chat_his_linux_ab-cd_2026_1_5.json')
  })
})

describe('the update flow', () => {
  function setup(answers: boolean[], overrides: Partial<{ download: () => Promise<string>; install: () => Promise<unknown> }> = {}) {
    const dialogs: UpdateDialog[] = []
    const opened: string[] = []
    const log: string[] = []
    const state = initialOverlay()
    const percentages: number[] = []
    const flow = new UpdateFlow({
      state,
      siteUrl: () => 'https://site.test',
      ask: async (dialog) => {
        dialogs.push(dialog)
        return answers.shift() ?? false
      },
      native: {
        openURL: async (url) => void opened.push(url),
        quit: async () => void log.push('quit'),
        downloadAPP: async (_url, _name, progress) => {
          for (const p of [
            { downloaded: 0, total: 2048, finished: false },
            { downloaded: 2047, total: 2048, finished: false },
            { downloaded: 2048, total: 2048, finished: false },
            { downloaded: 2048, total: 2048, finished: true },
          ]) {
            progress!(p)
            percentages.push(updatePercentage(state))
          }
          return overrides.download ? overrides.download() : '/cache/updates/q.deb'
        },
        installAPP: async (path) => {
          log.push(`install ${path} finished=${state.finished}`)
          return overrides.install ? overrides.install() : true
        },
      },
    })
    return { flow, dialogs, opened, log, state, percentages }
  }
  const offer = { upgrade: true, download: 'https://dl.test/q.deb', filename: 'q.deb', url: 'https://site.test/download', message: 'a\nb' }

  it('accepted: downloads with progress (never 100 before finished), installs, done', async () => {
    const { flow, dialogs, log, state, percentages } = setup([true])
    await flow.offer(offer)
    expect(dialogs).toEqual([{ title: '发现新版本', content: 'a\nb', positive: '立即更新', negative: '暂不更新', closable: true }])
    expect(percentages).toEqual([0, 99, 99, 100])
    expect(log).toEqual(['install /cache/updates/q.deb finished=true'])
    expect(state).toMatchObject({ show: true, done: true, finished: true, downloading: false, downloaded: 2048, total: 2048 })
  })

  it('forced without an installer: "前往下载" opens the page and quits', async () => {
    const { flow, dialogs, opened, log } = setup([true])
    await flow.offer({ upgrade: true, force: true, message: 'm' })
    expect(dialogs[0]).toEqual({ title: '需要更新客户端', content: '此版本需要更新后继续使用。\nm', positive: '前往下载', negative: undefined, closable: false })
    expect(opened).toEqual(['https://site.test'])
    expect(log).toEqual(['quit'])
  })

  it('declined: nothing happens', async () => {
    const { flow, opened, log, state } = setup([false])
    await flow.offer(offer)
    expect([opened, log, state.show]).toEqual([[], [], false])
  })

  it.each([
    ['a download failure', { download: () => Promise.reject('安装包下载不完整，请重试') }, '安装包下载不完整，请重试'],
    ['an installer that does not open', { install: async () => false }, '无法打开安装程序'],
  ])('%s: overlay hidden, "更新失败" with the text, then the download page', async (_name, overrides, text) => {
    const { flow, dialogs, opened, state } = setup([true, true], overrides)
    await flow.offer(offer)
    expect(dialogs[1]).toEqual({ title: '更新失败', content: `${text}\n可前往下载页面手动安装。`, positive: '前往下载', closable: true })
    expect(opened).toEqual(['https://site.test/download'])
    expect([state.show, state.downloading]).toEqual([false, false])
  })

  it('a second offer while one is shown is ignored; without dialogs the offer fails', async () => {
    const gate = deferred<boolean>()
    const asked: string[] = []
    const flow = new UpdateFlow({
      state: initialOverlay(),
      siteUrl: () => '',
      ask: (dialog) => {
        asked.push(dialog.title)
        return gate.promise
      },
      native: { openURL: async () => true, quit: async () => true, downloadAPP: async () => '', installAPP: async () => true },
    })
    const first = flow.offer({ upgrade: true })
    await flow.offer({ upgrade: true })
    gate.resolve(false)
    await first
    expect(asked).toHaveLength(1)
    const none = new UpdateFlow({ state: initialOverlay(), siteUrl: () => '', ask: undefined, native: {} as never })
    await expect(none.offer({ upgrade: true })).rejects.toThrow('更新提示尚未准备好，请稍后重试')
  })
})

describe('the version check', () => {
  it.each([
    ['web', 0],
    ['linux', 1],
  ])('platform %s asks the service %d times for a version', async (platform, checks) => {
    const requests: [string, unknown][] = []
    const offered: unknown[] = []
    await checkForUpdate(
      { offer: async (answer) => void offered.push(answer) },
      { getClientInfo: async () => ({ platform, version: '3.8.3', arch: 'x64' }), getDeviceId: async () => 'LINUX_X' },
      async <T,>(_method: string, path: string, data?: unknown) => {
        requests.push([path, data])
        return { upgrade: true, version: '9.0.0' } as T
      },
    )
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(clientInfo.value?.platform).toBe(platform)
    expect(requests.filter(([path]) => path === 'app/version/check')).toHaveLength(checks)
    expect(offered).toHaveLength(checks)
    expect(requests).toContainEqual([
      'statistics/report',
      { event: 'start-statistics', data: { remarks: `platform:${platform},version:3.8.3`, deviceid: 'LINUX_X' } },
    ])
  })
})

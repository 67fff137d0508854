import type { ClientConfig, ResponseHead } from '../../src/host/http'
import { FakeHost } from './fakeHost'

export interface HttpScript {
  head?: Partial<ResponseHead>
  /** Body chunks as the host sends them, each with its trailing flag byte. */
  chunks?: (number[] | Uint8Array | (() => unknown))[]
  /** Delays fetch_send until the returned promise is resolved by the test. */
  holdSend?: boolean
}

/** A fake host that serves one plugin HTTP exchange per fetch. */
export function httpHost(script: HttpScript = {}) {
  const host = new FakeHost()
  const configs: ClientConfig[] = []
  let release: () => void = () => {}
  const sendGate = new Promise<void>((resolve) => (release = resolve))
  const chunks = [...(script.chunks ?? [[1]])]
  host
    .on('plugin:http|fetch', ({ clientConfig }) => {
      configs.push(clientConfig)
      return 7
    })
    .on('plugin:http|fetch_send', async () => {
      if (script.holdSend) await sendGate
      return { status: 200, statusText: 'OK', url: configs.at(-1)?.url ?? '', headers: [], rid: 9, ...script.head }
    })
    .on('plugin:http|fetch_read_body', () => {
      const next = chunks.shift()
      if (next === undefined) return [1]
      return typeof next === 'function' ? next() : next
    })
    .on('plugin:http|fetch_cancel', () => null)
    .on('plugin:http|fetch_cancel_body', () => null)
    .install()
  return { host, configs, releaseSend: () => release() }
}

export function bytes(text: string, flag = 0): number[] {
  return [...new TextEncoder().encode(text), flag]
}

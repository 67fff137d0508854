// Borders of the skill operations for tests: a bridge that records its calls and answers from
// a script, a store over an in-memory storage, and package bodies served by a fake fetch.
import { strToU8, zipSync } from 'fflate'
import type { SkillBridge, SkillEnvironment, SkillServerInstaller } from '../../src/extensions/skills/environment'
import { createSkillStore, type KeyValueStorage } from '../../src/extensions/skills/store'

export interface BridgeCall {
  method: string
  params: Record<string, unknown>
  timeoutMs: number | undefined
}

type Answer = (params: Record<string, unknown>) => unknown

export class ScriptedBridge implements SkillBridge {
  connected = true
  readonly calls: BridgeCall[] = []
  readonly answers = new Map<string, Answer>()

  answer(key: string, answer: Answer): this {
    this.answers.set(key, answer)
    return this
  }

  async call<T = unknown>(method: string, params: unknown = {}, timeoutMs?: number, signal?: AbortSignal): Promise<T> {
    if (signal?.aborted) throw signal.reason
    const record = params as Record<string, unknown>
    this.calls.push({ method, params: record, timeoutMs })
    const action = typeof record.action === 'string' ? `${method}:${record.action}` : method
    const answer = this.answers.get(action) ?? this.answers.get(method)
    await Promise.resolve()
    if (!answer) return {} as T
    return (await answer(record)) as T
  }

  actions(): string[] {
    return this.calls.map((call) => (typeof call.params.action === 'string' ? `${call.method}:${call.params.action}` : call.method))
  }
}

export class MemoryStorage implements KeyValueStorage {
  readonly values = new Map<string, string>()
  getItem(key: string): string | null {
    return this.values.get(key) ?? null
  }
  setItem(key: string, value: string): void {
    this.values.set(key, value)
  }
  removeItem(key: string): void {
    this.values.delete(key)
  }
}

export const kBaseUrl = 'http://service.test/api/'

/** A fetch that serves `bodies` by absolute address, in pieces of `piece` bytes. */
export function servingFetch(bodies: Map<string, Uint8Array>, requests: string[] = [], piece = 100_000): typeof fetch {
  return (async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input)
    requests.push(url)
    const body = bodies.get(url)
    if (!body) return new Response('missing', { status: 404 })
    let at = 0
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (init?.signal?.aborted) return controller.error(init.signal.reason)
        if (at >= body.length) return controller.close()
        controller.enqueue(body.slice(at, at + piece))
        at += piece
      },
    })
    return new Response(stream, { status: 200, headers: { 'content-length': String(body.length) } })
  }) as typeof fetch
}

export function skillZip(text: string, folder = ''): Uint8Array {
  return zipSync({ [`${folder}SKILL.md`]: strToU8(text) })
}

export function environment(parts: { bridge?: ScriptedBridge; fetch?: typeof fetch; desktop?: boolean; servers?: SkillServerInstaller; storage?: MemoryStorage } = {}) {
  const storage = parts.storage ?? new MemoryStorage()
  const bridge = parts.bridge ?? new ScriptedBridge()
  const env: SkillEnvironment = {
    bridge,
    store: createSkillStore(storage),
    desktop: parts.desktop ?? false,
    download: { fetch: parts.fetch ?? servingFetch(new Map()), baseUrl: kBaseUrl },
    servers: parts.servers,
  }
  return { env, bridge, storage }
}

// @vitest-environment jsdom
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { configurationRequest } from '../../src/extensions/configDialog'
import { kStorageKey, normalizeMcp, type McpServerRecord } from '../../src/extensions/mcpStore'
import { credentialField, skillServerInstaller, useMcpResources, type McpServiceApi } from '../../src/extensions/resources'
import { installSkill } from '../../src/extensions/skills/install'
import { skillEnvironment } from '../../src/extensions/skills/environment'

function fakeApi(answers: Record<string, (data: any) => unknown> = {}) {
  const calls: Array<{ path: string; data: any }> = []
  const api: McpServiceApi = {
    async request<T>(_method: 'GET' | 'POST', path: string, data?: unknown): Promise<T> {
      calls.push({ path, data })
      const answer = answers[path]
      if (!answer) return null as T
      return answer(data) as T
    },
  }
  return { api, calls }
}

function stored(): McpServerRecord[] {
  return JSON.parse(localStorage.getItem(kStorageKey) ?? '{"list":[]}').list
}

async function dialogShown() {
  for (let i = 0; i < 10 && !configurationRequest.value; i++) await Promise.resolve()
  const request = configurationRequest.value
  if (!request) throw new Error('no configuration dialog')
  return request
}

beforeEach(() => {
  localStorage.clear()
  configurationRequest.value?.cancel()
  setActivePinia(createPinia())
})

describe('normalisation', () => {
  it('turns service records into the page form', () => {
    expect(
      normalizeMcp({ id: 7, status: '1', user_id: 12, auth_type: 'key', tools: '[{"name":"a"}]', config_schema: '', custom_headers: '{"A":"b"}', title: 'T' }),
    ).toMatchObject({ id: '7', status: 1, user_id: '12', icon_id: null, auth_type: 'auth', tools: [{ name: 'a' }], custom_headers: { A: 'b' }, label: 'T', type: 'remote' })
    expect(normalizeMcp({ id: 'x', command: 'npx srv' }).type).toBe('local')
    expect(normalizeMcp({ id: 'x', auth_type: 'bogus' }).auth_type).toBe('none')
  })
})

describe('install identity', () => {
  const base = { status: 1, auth_type: 'none' }
  it.each([
    ['same id', { id: '1', type: 'remote', url: 'https://a/mcp', label: 'A' }, { id: '1', type: 'remote', url: 'https://b/mcp', label: 'B' }, true],
    ['same trimmed command', { id: '1', type: 'local', command: ' npx srv ', label: 'A' }, { id: '2', type: 'local', command: 'npx srv', label: 'B' }, true],
    ['same normalised url', { id: '1', type: 'remote', url: 'HTTPS://Host/mcp/', label: 'A' }, { id: '2', type: 'remote', url: 'https://host/mcp', label: 'B' }, true],
    ['same title in another case', { id: '1', type: 'remote', url: 'https://a', label: ' Files ' }, { id: '2', type: 'remote', url: 'https://b', label: 'files' }, true],
    ['same title, other type', { id: '1', type: 'remote', url: 'https://a', label: 'Files' }, { id: '2', type: 'local', command: 'x', label: 'files' }, false],
    ['different servers', { id: '1', type: 'remote', url: 'https://a', label: 'A' }, { id: '2', type: 'remote', url: 'https://b', label: 'B' }, false],
  ])('%s', async (_name, first, second, same) => {
    const { api } = fakeApi()
    const mcp = useMcpResources(api)
    await mcp.install({ ...base, ...first } as never, {})
    await mcp.install({ id: '9', type: 'remote', url: 'https://other', label: 'Other', ...base } as never, {})
    await mcp.install({ ...base, ...second } as never, {})
    const ids = stored().map((entry) => entry.id)
    // The second record takes the place of the first one it replaces.
    expect(ids).toEqual(same ? [second.id, '9'] : ['1', '9', '2'])
    if (same) expect(stored()[0]!.label).toBe(second.label)
    expect(stored().every((entry) => entry.custom_plugin === true)).toBe(true)
  })

  it('keeps the list across a new store (local storage)', async () => {
    const mcp = useMcpResources(fakeApi().api)
    await mcp.install({ id: 'local-mcp:1', type: 'local', command: 'npx srv', label: 'S' }, { TOKEN: 'x' })
    setActivePinia(createPinia())
    const again = useMcpResources(fakeApi().api)
    expect(again.installedIds.value).toEqual(['local-mcp:1'])
    expect(again.configuration({ id: 'local-mcp:1' })).toEqual({ TOKEN: 'x' })
  })
})

describe('the configuration dialog', () => {
  it('asks for the key of a remote server and stores it with the record', async () => {
    const mcp = useMcpResources(fakeApi().api)
    const done = mcp.install({ id: 'r1', type: 'remote', url: 'https://h/mcp', label: 'R', auth_type: 'auth' })
    const request = await dialogShown()
    expect(request.fields.map((field) => [field.name, field.type, field.title, field.required])).toEqual([['__mcp_credentials', 'password', '访问密钥', true]])
    expect(await request.submit({ __mcp_credentials: '' })).toEqual({ errors: { __mcp_credentials: '此项为必填项' } })
    expect(await request.submit({ __mcp_credentials: ' secret ' })).toEqual({})
    expect(await done).toBe(true)
    expect(stored()[0]).toMatchObject({ id: 'r1', auth_type: 'auth', auth_key: 'secret', config: {} })
    expect(mcp.credentials({ id: 'r1' })).toEqual({ auth_type: 'auth', auth_key: 'secret', custom_headers: {} })
  })

  it("installs a skill's remote server through the dialog before the skill, and stops when it is cancelled", async () => {
    const servers = skillServerInstaller(fakeApi().api)
    const saved: unknown[] = []
    const store = { list: [] as Array<Record<string, unknown>>, instructions: {}, entries: {}, pendingRemovals: [], save: () => saved.push(1) }
    const env = skillEnvironment({ servers, store: store as never })
    const skill = { id: 's1', title: 'S', zip_fid: 'f1', zip_furl: '/f1.zip', mcps: [{ id: 'r9', type: 'remote', url: 'https://h/mcp', label: 'R9', auth_type: 'auth' }] }
    const cancelled = installSkill({ skill, archive: new File(['x'], 'skill.zip') }, env)
    ;(await dialogShown()).cancel()
    expect(await cancelled).toBe(false)
    expect(stored()).toEqual([])
    expect(store.list).toEqual([])

    configurationRequest.value?.cancel()
    const failing = installSkill({ skill, archive: new File(['not a zip'], 'skill.zip') }, env)
    expect(await (await dialogShown()).submit({ __mcp_credentials: 'k' })).toEqual({})
    await expect(failing).rejects.toThrow()
    expect(stored()[0]).toMatchObject({ id: 'r9', auth_type: 'auth', auth_key: 'k' })
  })

  it('puts the headers field before the server form, with a free name', async () => {
    const mcp = useMcpResources(fakeApi().api)
    const schema = [{ name: '__mcp_credentials', type: 'string' }]
    const done = mcp.install({ id: 'r2', type: 'remote', url: 'https://h/2', label: 'H', auth_type: 'headers', config_schema: schema })
    const request = await dialogShown()
    expect(request.fields.map((field) => field.name)).toEqual(['__mcp_credentials_', '__mcp_credentials'])
    expect(await request.submit({ __mcp_credentials_: '{}', __mcp_credentials: 'v' })).toEqual({ errors: { __mcp_credentials_: '请输入非空的字符串键值对象' } })
    expect(await request.submit({ __mcp_credentials_: '{"X-Key":"k"}', __mcp_credentials: 'v' })).toEqual({})
    expect(await done).toBe(true)
    expect(stored()[0]).toMatchObject({ auth_type: 'headers', custom_headers: { 'X-Key': 'k' }, config: { __mcp_credentials: 'v' } })
  })

  it('cancelling keeps the list unchanged', async () => {
    const mcp = useMcpResources(fakeApi().api)
    const done = mcp.install({ id: 'r3', type: 'remote', url: 'https://h/3', label: 'K', auth_type: 'auth' })
    ;(await dialogShown()).cancel()
    expect(await done).toBe(false)
    expect(stored()).toEqual([])
  })

  it('checks a plugin configuration with mcp/config/verify and shows its message', async () => {
    let accept = false
    const { api, calls } = fakeApi({
      'mcp/config/verify': () => {
        if (!accept) throw new Error('密钥无效')
        return null
      },
    })
    const mcp = useMcpResources(api)
    const done = mcp.install({ id: '31', type: 'plugin', label: 'P', config_schema: [{ name: 'key', type: 'string', required: true }] })
    const request = await dialogShown()
    expect(await request.submit({ key: 'bad' })).toEqual({ failure: '密钥无效' })
    accept = true
    expect(await request.submit({ key: 'good' })).toEqual({})
    expect(await done).toBe(true)
    expect(calls.map((call) => [call.path, call.data])).toEqual([
      ['mcp/config/verify', { id: '31', config: { key: 'bad' } }],
      ['mcp/config/verify', { id: '31', config: { key: 'good' } }],
    ])
  })

  it('credentialField for each type', () => {
    expect(credentialField('none', [])).toBeUndefined()
    expect(credentialField('auth', [])?.type).toBe('password')
    expect(credentialField('headers', [])).toMatchObject({ type: 'json', title: '请求头', minProperties: 1, stringValues: true })
  })
})

describe('remove and sync', () => {
  it.each([
    ['a page-only record', 'local-mcp:abc', true, []],
    ['an own hosted record from the hub', '44', true, [['mcp/del', { id: '44' }]]],
    ['an installed record', '44', false, []],
  ])('%s', async (_name, id, fromService, requests) => {
    const { api, calls } = fakeApi()
    const mcp = useMcpResources(api)
    await mcp.install({ id, type: 'remote', url: 'https://h/x', label: 'X' }, {})
    await mcp.remove({ id }, fromService)
    expect(stored()).toEqual([])
    expect(calls.map((call) => [call.path, call.data])).toEqual(requests)
  })

  it('sync re-installs with the stored configuration and credentials', async () => {
    const mcp = useMcpResources(fakeApi().api)
    await mcp.install({ id: '5', type: 'remote', url: 'https://h/5', label: 'Five' }, { a: 1 }, { auth_type: 'auth', auth_key: 'k', custom_headers: {} })
    await mcp.sync({ id: '5', type: 'remote', url: 'https://h/5', label: 'Five', tools: [{ name: 'new' }] })
    expect(configurationRequest.value).toBeUndefined()
    expect(stored()).toMatchObject([{ id: '5', config: { a: 1 }, auth_key: 'k', tools: [{ name: 'new' }] }])
  })
})

describe('result', () => {
  it('answers the data and throws the message of a failure', () => {
    const mcp = useMcpResources(fakeApi().api)
    expect(mcp.result({ code: 1, msg: 'ok', data: { a: 1 } })).toEqual({ a: 1 })
    expect(() => mcp.result({ code: 0, msg: '不存在', data: null })).toThrow('不存在')
  })
})
vi.setConfig({ testTimeout: 5000 })

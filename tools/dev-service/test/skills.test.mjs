// The skills area: "skill/get" with its option bits, saving and deleting, and packages of
// chosen sizes, a stalled body and a missing one.  node --test tools/dev-service/test
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { inflateRawSync } from 'node:zlib'
import { withService } from './support.mjs'
import { crc32 } from '../lib/zip.mjs'

/** The entries of a ZIP archive read from its central directory: [{name, data}]. */
function entries(zip) {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]))
  const count = zip.readUInt16LE(end + 10)
  let at = zip.readUInt32LE(end + 16)
  const out = []
  for (let i = 0; i < count; i++) {
    const method = zip.readUInt16LE(at + 10)
    const crc = zip.readUInt32LE(at + 16)
    const size = zip.readUInt32LE(at + 20)
    const nameLength = zip.readUInt16LE(at + 28)
    const local = zip.readUInt32LE(at + 42)
    const name = zip.subarray(at + 46, at + 46 + nameLength).toString('utf8')
    const start = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28)
    const raw = zip.subarray(start, start + size)
    const data = method === 8 ? inflateRawSync(raw) : raw
    assert.equal(crc32(data), crc, name)
    out.push({ name, data })
    at += 46 + nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32)
  }
  return out
}

test('skill/get answers the parts its option bits ask for, and null for an unknown id', async () => {
  await withService('skills', async (service) => {
    const get = async (query) => (await fetch(`${service.apiBase}skill/get?${query}`)).json()
    const cases = [
      ['id=sk-writer&options=3', ['mcps', 'zip_fid', 'zip_furl'], []],
      ['id=sk-writer&options=1', ['mcps'], ['zip_fid']],
      ['id=sk-writer&options=2', ['zip_fid', 'zip_furl'], ['mcps']],
      ['id=sk-writer', [], ['mcps', 'zip_fid']],
    ]
    for (const [query, present, absent] of cases) {
      const answer = await get(query)
      assert.equal(answer.code, 1, query)
      assert.equal(answer.data.title, 'Report writer')
      for (const key of present) assert.ok(key in answer.data, `${query}: ${key}`)
      for (const key of absent) assert.ok(!(key in answer.data), `${query}: ${key}`)
    }
    assert.deepEqual(await get('id=nope&options=3'), { code: 1, msg: 'success', data: null })
    assert.equal(service.requestsTo('skill/get').length, 5)
  })
})

test('packages: SKILL.md in its folder, a chosen size, a stalled body and a 404', async () => {
  await withService('skills', async (service) => {
    const writer = (await (await fetch(`${service.apiBase}skill/get?id=sk-writer&options=2`)).json()).data
    const small = Buffer.from(await (await fetch(new URL(writer.zip_furl, service.apiBase))).arrayBuffer())
    const files = entries(small)
    assert.deepEqual(files.map((file) => file.name), ['report-writer/SKILL.md'])
    assert.match(files[0].data.toString(), /^---\nname: Report writer\n/)

    const large = await fetch(`${service.url}/skill-files/fid-sk-large/skill.zip`)
    assert.equal(large.headers.get('content-length'), '1300000')
    const bytes = Buffer.from(await large.arrayBuffer())
    assert.equal(bytes.length, 1_300_000)
    assert.deepEqual(entries(bytes).map((file) => file.name), ['SKILL.md', 'assets/padding.bin'])

    const missing = await fetch(`${service.url}/skill-files/fid-sk-missing/skill.zip`)
    assert.equal(missing.status, 404)

    const stalled = await fetch(`${service.url}/skill-files/fid-sk-stalled/skill.zip`)
    assert.equal(stalled.headers.get('content-length'), '200000')
    const reader = stalled.body.getReader()
    let received = 0
    const timer = new Promise((resolve) => setTimeout(() => resolve('held'), 300))
    for (;;) {
      const next = await Promise.race([reader.read(), timer])
      if (next === 'held') break
      assert.equal(next.done, false)
      received += next.value.length
    }
    assert.equal(received, 100_000)
    reader.cancel().catch(() => undefined)
  })
})

test('skill/added and skill/del need a signed-in user and change what skill/get answers', async () => {
  await withService('skills', async (service) => {
    const post = (path, body, token) =>
      fetch(service.apiBase + path, {
        method: 'POST',
        headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify(body),
      }).then((response) => response.json())
    assert.equal((await post('skill/added', { title: 'X' })).code, 401)
    const login = await post('user/login/email', { email: 'a@example.test', code: '123456', deviceId: 'D', pushRegisterId: null })
    const token = login.data.token
    assert.deepEqual(await post('skill/added', { title: ' ' }, token), { code: 0, msg: '请输入技能名称', data: null })
    const saved = await post('skill/added', { title: 'New skill', size: 700_000 }, token)
    assert.equal(saved.code, 1)
    const zip = await fetch(new URL(saved.data.zip_furl, service.apiBase))
    assert.equal(Number(zip.headers.get('content-length')), 700_000)
    await zip.arrayBuffer()
    assert.equal((await post('skill/del', { id: saved.data.id }, token)).code, 1)
    assert.equal((await post('skill/del', { id: saved.data.id }, token)).msg, '技能不存在')
    assert.equal((await (await fetch(`${service.apiBase}skill/get?id=${saved.data.id}`)).json()).data, null)
  })
})

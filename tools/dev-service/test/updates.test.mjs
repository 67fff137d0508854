// The version check and its HTTPS installer: trusted only through the test authority.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { get } from 'node:https'
import { startDevService } from '../server.mjs'
import { installerBytes, kInstallerName, kInstallerSize } from '../areas/updates.mjs'

const check = async (service) =>
  (
    await fetch(service.apiBase + 'app/version/check', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ platform: 'linux', version: '3.8.3', arch: 'x64' }),
    })
  ).json()

function download(url, ca) {
  return new Promise((resolve, reject) => {
    get(url, ca ? { ca } : {}, (response) => {
      const chunks = []
      response.on('data', (chunk) => chunks.push(chunk))
      response.on('end', () => resolve({ status: response.statusCode, length: response.headers['content-length'], body: Buffer.concat(chunks) }))
      response.on('error', reject)
      response.on('aborted', () => reject(new Error('aborted')))
    }).on('error', reject)
  })
}

test('without an offer the check answers no upgrade and starts no installer server', async () => {
  const service = await startDevService({ scenario: 'default' })
  try {
    const answer = await check(service)
    assert.equal(answer.code, 1)
    assert.equal(answer.data.upgrade, false)
  } finally {
    await service.close()
  }
})

test('an offer names a .deb over HTTPS that only the test authority makes trusted', async () => {
  const service = await startDevService({ scenario: 'update' })
  try {
    const { data } = await check(service)
    assert.equal(data.upgrade, true)
    assert.equal(data.filename, kInstallerName)
    assert.match(data.download, /^https:\/\/127\.0\.0\.1:\d+\/installers\/quorvaneai_9\.9\.9_amd64\.deb$/)
    const { ca, caFile } = await (await fetch(`${service.url}/__update/ca`)).json()
    assert.match(caFile, /ca\.pem$/)
    await assert.rejects(download(data.download), /self-signed|unable to (get|verify)/)
    const got = await download(data.download, ca)
    assert.deepEqual([got.status, Number(got.length)], [200, kInstallerSize])
    assert.ok(got.body.equals(installerBytes(kInstallerSize)))
    assert.equal(service.requests.at(-1).route, `installers/${kInstallerName}`)
  } finally {
    await service.close()
  }
})

test.describe('installer failures on demand', () => {
  for (const [name, offer, expect] of [
    ['a short body', { shortBy: 1000, size: 4096 }, (result) => assert.ok(result instanceof Error || result.body.length < 4096)],
    ['an error status', { status: 503 }, (result) => assert.equal(result.status, 503)],
  ]) {
    test(name, async () => {
      const service = await startDevService({ scenario: { updates: { offer } } })
      try {
        const { data } = await check(service)
        const { ca } = await (await fetch(`${service.url}/__update/ca`)).json()
        expect(await download(data.download, ca).catch((error) => error))
      } finally {
        await service.close()
      }
    })
  }
})

test('an offer without an installer names only the download page', async () => {
  const service = await startDevService({ scenario: { updates: { offer: { download: false, force: true } } } })
  try {
    const { data } = await check(service)
    assert.deepEqual([data.force, data.download, data.filename, data.url], [true, undefined, undefined, `${service.url}/download`])
  } finally {
    await service.close()
  }
})

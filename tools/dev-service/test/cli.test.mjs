// The command line of main.mjs: its usage on --help, and a clear line (no stack trace) with the
// usage for an unknown option, a bad port or an unknown scenario.  node --test tools/dev-service/test
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'

const main = fileURLToPath(new URL('../main.mjs', import.meta.url))
const run = (...args) => spawnSync(process.execPath, [main, ...args], { encoding: 'utf8', timeout: 60_000 })

test('--help and -h print the usage on stdout and end with status 0', () => {
  for (const flag of ['--help', '-h']) {
    const ended = run(flag)
    assert.equal(ended.status, 0, ended.stderr)
    assert.match(ended.stdout, /^usage: node tools\/dev-service\/main\.mjs/)
    assert.match(ended.stdout, /--scenario NAME/)
    assert.equal(ended.stderr, '')
  }
})

test('bad arguments end with a clear line, no stack trace', () => {
  for (const [args, status, line] of [
    [['--bogus'], 2, /^Unknown option '--bogus'/],
    [['--port', 'x'], 2, /^invalid port: x/],
    [['--port', '70000'], 2, /^invalid port: 70000/],
    [['--scenario', 'nope', '--quiet'], 1, /^dev-service: no scenario named nope/],
  ]) {
    const ended = run(...args)
    assert.equal(ended.status, status, `${args}: ${ended.stderr}`)
    assert.match(ended.stderr, line)
    assert.doesNotMatch(ended.stderr, /\n\s+at /, `${args} printed a stack trace`)
    assert.equal(ended.stdout, '')
  }
})

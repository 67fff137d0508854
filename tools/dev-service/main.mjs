#!/usr/bin/env node
// Starts the development service and prints its addresses.
//   node tools/dev-service/main.mjs [--port 8787] [--site web/dist] [--scenario default] [--quiet] [--help]
// Prints one JSON line {url, apiBase, relayBase, remoteMcp} on stdout once it listens (tests read it).
import { parseArgs } from 'node:util'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { startDevService } from './server.mjs'

const kUsage = `usage: node tools/dev-service/main.mjs [options]

Starts the local stand-in of the hosted service and prints one JSON line
{url, apiBase, relayBase, remoteMcp} on stdout once it listens.

options:
  --port N          the port to listen on (default 0: any free port)
  --host ADDRESS    the address to listen on (default 127.0.0.1)
  --site DIR        the built page to serve as the hosted site (default web/dist when it exists)
  --scenario NAME   a scenario of tools/dev-service/scenarios (default "default")
  --quiet           no request log on stderr
  -h, --help        this text
`

let values
try {
  ;({ values } = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      site: { type: 'string' },
      scenario: { type: 'string', default: 'default' },
      quiet: { type: 'boolean', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
  }))
} catch (error) {
  process.stderr.write(`${error.message}\n\n${kUsage}`)
  process.exit(2)
}
if (values.help) {
  process.stdout.write(kUsage)
  process.exit(0)
}
if (!/^\d+$/.test(values.port) || Number(values.port) > 65535) {
  process.stderr.write(`invalid port: ${values.port}\n\n${kUsage}`)
  process.exit(2)
}
const site = values.site ?? fileURLToPath(new URL('../../web/dist', import.meta.url))
let service
try {
  service = await startDevService({
    port: Number(values.port),
    host: values.host,
    site: existsSync(site) ? site : undefined,
    scenario: values.scenario,
    log: values.quiet ? undefined : (line) => console.error(line),
  })
} catch (error) {
  process.stderr.write(`dev-service: ${error.message}\n`)
  process.exit(1)
}
console.log(JSON.stringify({ url: service.url, apiBase: service.apiBase, relayBase: service.relayBase, remoteMcp: service.remoteMcp?.urls }))
const stop = () => service.close().then(() => process.exit(0))
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

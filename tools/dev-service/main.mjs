#!/usr/bin/env node
// Starts the development service and prints its addresses.
//   node tools/dev-service/main.mjs [--port 8787] [--site web/dist] [--scenario default] [--quiet]
// Prints one JSON line {url, apiBase, relayBase, remoteMcp} on stdout once it listens (tests read it).
import { parseArgs } from 'node:util'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { startDevService } from './server.mjs'

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    site: { type: 'string' },
    scenario: { type: 'string', default: 'default' },
    quiet: { type: 'boolean', default: false },
  },
})
const site = values.site ?? fileURLToPath(new URL('../../web/dist', import.meta.url))
const service = await startDevService({
  port: Number(values.port),
  host: values.host,
  site: existsSync(site) ? site : undefined,
  scenario: values.scenario,
  log: values.quiet ? undefined : (line) => console.error(line),
})
console.log(JSON.stringify({ url: service.url, apiBase: service.apiBase, relayBase: service.relayBase, remoteMcp: service.remoteMcp?.urls }))
const stop = () => service.close().then(() => process.exit(0))
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

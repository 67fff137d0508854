// Debian's Chromium through playwright-core, and the harness pages it opens.
import { existsSync, readFileSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { extname, join, normalize } from 'node:path'
import vue from '@vitejs/plugin-vue'
import { chromium } from 'playwright-core'
import { build } from 'vite'
import { until, web } from './host.mjs'

export const chromiumPath = process.env.QVX_CHROMIUM ?? '/usr/bin/chromium'

export function missingChromium() {
  return existsSync(chromiumPath) ? undefined : `${chromiumPath} is not installed`
}

export function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
}

/** Builds the harness in `root` (its HTML files are the entries) into `outDir`. */
export async function buildHarness(root, outDir, entries = ['index.html']) {
  await build({
    configFile: false,
    root,
    base: './',
    logLevel: 'warn',
    plugins: [vue()],
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      rollupOptions: { input: Object.fromEntries(entries.map((entry) => [entry.replace(/\.html$/, ''), join(root, entry)])) },
    },
  })
  return outDir
}

/** Builds the page itself (the project's Vite configuration) into `outDir`; answers `outDir`. */
export async function buildPage(outDir) {
  await build({ configFile: join(web, 'vite.config.ts'), root: web, logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  return outDir
}

const kTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }

/** Serves the files of `root` on localhost (port 0); answers the origin and a close function. */
export async function servePage(root) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://localhost').pathname))
    const file = join(root, path === '/' ? 'index.html' : path)
    if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end()
      return
    }
    response.writeHead(200, { 'content-type': kTypes[extname(file)] ?? 'application/octet-stream' })
    response.end(readFileSync(file))
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  return { origin: `http://localhost:${server.address().port}`, close: () => new Promise((done) => server.close(done)) }
}

/**
 * Chooses `folder` in an open agent folder picker (`picker`: its modal's locator). The picker
 * starts no listing while its first one runs, so the path is typed only once that has shown.
 */
export async function chooseAgentFolder(picker, folder) {
  const current = picker.locator('[data-testid="picker-current"]')
  const listing = picker.locator('[data-testid="listing"]')
  await until('the first listing', async () => (await current.textContent()) !== '' && (await listing.count()) === 0, 30_000)
  await picker.locator('[data-testid="picker-path"]').fill(folder)
  await picker.locator('[data-testid="picker-path"]').press('Enter')
  await until('the folder to be listed', async () => (await current.textContent()) === folder && (await listing.count()) === 0, 30_000)
  await picker.locator('[data-action="choose"]').click()
}

/** The tab's stored chat records (IndexedDB): {sessions, chats}. */
export function storedRecords(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('quorvane_ai', 2)
        open.onerror = () => reject(open.error)
        open.onsuccess = () => {
          const db = open.result
          const tx = db.transaction(['session', 'chat'])
          const sessions = tx.objectStore('session').getAll()
          const chats = tx.objectStore('chat').getAll()
          tx.oncomplete = () => {
            db.close()
            resolve({ sessions: sessions.result, chats: chats.result })
          }
        }
      }),
  )
}

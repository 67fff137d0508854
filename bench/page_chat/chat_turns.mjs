// How a reply's time grows with the conversation: the built page as the hosted site in Debian's
// Chromium against tools/dev-service, N turns in one conversation (the service's reply takes the
// same time every turn). Prints per turn the time from Enter to the finished reply and the
// page's main-thread work of the turn (script, style, layout; Chromium's own counters), then
// the ratio of the last turns' time to the first turns' (goal: at most 1.05: a turn costs the
// page the same whatever came before it).
//   node bench/page_chat/chat_turns.mjs [turns=16] [dist=web/dist]
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const root = fileURLToPath(new URL('../..', import.meta.url))
const require = createRequire(join(root, 'web/package.json'))
const { chromium } = require('playwright-core')
const { startDevService } = await import(join(root, 'tools/dev-service/server.mjs'))

const turns = Number(process.argv[2] ?? 16)
const dist = resolve(process.argv[3] ?? join(root, 'web/dist'))
const service = await startDevService({ site: dist })
const browser = await chromium.launch({
  executablePath: process.env.QVX_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-background-networking'],
})
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' })
  await context.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  await page.goto(`${service.url}/#/`)
  await page.locator('[data-action="open-sign-in"]').click()
  await page.locator('[data-testid="sign-in"] input[name="email"]').fill('bench@example.test')
  await page.locator('[data-testid="sign-in"] input[name="code"]').fill('123456')
  await page.locator('[data-action="sign-in"]').click()
  await page.locator('[data-testid="signed-in-user"]').waitFor()

  const rows = []
  for (let turn = 1; turn <= turns; turn += 1) {
    await page.locator('[data-testid="composer"]').fill(`question number ${turn}`)
    const before = await metrics()
    const started = performance.now()
    await page.keyboard.press('Enter')
    await page.locator('[data-action="stop"]').waitFor()
    await page.locator('[data-action="send"]').waitFor({ timeout: 60_000 })
    const elapsed = performance.now() - started
    const after = await metrics()
    const ms = (name) => Math.round((after[name] - before[name]) * 1000)
    rows.push({ turn, elapsed: Math.round(elapsed), script: ms('ScriptDuration'), style: ms('RecalcStyleDuration'), layout: ms('LayoutDuration'), task: ms('TaskDuration') })
  }
  console.log('turn  reply ms  task ms  script  style  layout')
  for (const r of rows) console.log(`${String(r.turn).padStart(4)}  ${String(r.elapsed).padStart(8)}  ${String(r.task).padStart(7)}  ${String(r.script).padStart(6)}  ${String(r.style).padStart(5)}  ${String(r.layout).padStart(6)}`)
  const mean = (list, key) => list.reduce((sum, r) => sum + r[key], 0) / list.length
  const head = rows.slice(1, 4)
  const tail = rows.slice(-3)
  console.log(`page work per turn: turns 2-4 ${mean(head, 'task').toFixed(0)} ms, last 3 ${mean(tail, 'task').toFixed(0)} ms`)
  console.log(`ratio last/first (reply time): ${(mean(tail, 'elapsed') / mean(head, 'elapsed')).toFixed(3)} (goal <= 1.05)`)
} finally {
  await browser.close()
  await service.close()
}

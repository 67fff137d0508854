// The page's look in Chromium, in a Chinese and an English session (the browser started with
// LANG=zh_CN.UTF-8 or en_US.UTF-8, the page in that language): code is monospaced in every place
// the page shows it (a line of 24 "i" within 10 % of a line of 24 "M"), and each place takes the
// one font list of components/code.css; the live panel's title stays on one line, clear of the
// mode buttons, in a window as narrow as float mode's (380 px). A harness page mounts the
// components (no host, no service).
//
//   node e2e/look/look.e2e.mjs
//
// QVX_CHROMIUM names the browser; skips, status 0, when it is missing. Keeps screenshots under
// build/test-artifacts/.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { buildHarness, chromiumPath, missingChromium, Run, servePage, web } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))

const kSessions = [
  { lang: 'zh_CN.UTF-8', page: 'zh-CN' },
  { lang: 'en_US.UTF-8', page: 'en-US' },
]

// Where the page shows code, by the element that draws it.
const kPlaces = [
  ['a chat code block', '[data-place="chat"] .qvx-code code'],
  ['inline code in a reply', '[data-place="chat"] p code'],
  ["a block card's body", '[data-place="chat"] .qvx-block-body'],
  ['the code editor', '[data-place="editor"] .cm-content'],
  ["a tool approval's path", '[data-place="tool"] .qvx-permission-path'],
  ["a tool approval's arguments", '[data-place="tool"] .qvx-permission-args'],
  ["the preview's empty state", '[data-place="preview-empty"] code'],
  ["the preview's port", '[data-place="preview"] [data-testid="preview-port"]'],
  ["the MCP editor's field", '[data-place="mcp"] .qvx-mcp-input'],
  ['a terminal', '[data-place="terminal"] .xterm-rows'],
]

/** The session's browser: Chromium with the session's language and nothing overriding it. */
function launch(lang) {
  const env = { ...process.env, LANG: lang }
  for (const name of ['LC_ALL', 'LC_CTYPE', 'LC_MESSAGES', 'LANGUAGE', 'FC_LANG']) delete env[name]
  return chromium.launch({
    executablePath: chromiumPath,
    env,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
}

/** Each place's font list and the widths of 24 "i" and 24 "M" in its font. */
function measurePlaces(page) {
  return page.evaluate((places) => {
    const widths = (element) => {
      const style = getComputedStyle(element)
      const width = (text) => {
        const span = document.createElement('span')
        for (const name of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle']) span.style[name] = style[name]
        span.style.whiteSpace = 'pre'
        span.textContent = text
        document.body.append(span)
        const found = span.getBoundingClientRect().width
        span.remove()
        return found
      }
      return { family: style.fontFamily, narrow: width('i'.repeat(24)), wide: width('M'.repeat(24)) }
    }
    return places.map(([name, selector]) => {
      const element = document.querySelector(selector)
      return { name, ...(element ? widths(element) : { missing: selector }) }
    })
  }, kPlaces)
}

const normalised = (list) => list.replace(/["']/g, '').replace(/\s*,\s*/g, ',').trim()

await new Run('look').main(async (run) => {
  const missing = missingChromium()
  if (missing) run.skip(missing)
  const served = await servePage(await buildHarness(join(here, 'harness'), join(run.scratch, 'page')))
  run.defer(served.close)
  mkdirSync(artifacts, { recursive: true })

  for (const session of kSessions) {
    const browser = await launch(session.lang)
    run.defer(() => browser.close())
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
    const errors = []
    page.on('pageerror', (error) => errors.push(String(error)))
    await page.goto(`${served.origin}/index.html?lang=${session.page}`)
    await page.waitForFunction(() => window.__lookReady === true && document.querySelector('.xterm-rows') !== null)
    await page.evaluate(() => document.fonts.ready)

    await run.step(`${session.lang}: code is monospaced in every place, in the one font list of code`, async () => {
      const list = normalised(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--qvx-font-code')))
      assert.ok(list.endsWith(',monospace'), `the code font list "${list}" does not end in the generic monospace`)
      for (const place of await measurePlaces(page)) {
        assert.equal(place.missing, undefined, `${place.name}: nothing matches ${place.missing}`)
        assert.equal(normalised(place.family), list, `${place.name} draws code in ${place.family}`)
        assert.ok(place.wide > 0 && place.wide - place.narrow <= 0.1 * place.wide, `${place.name}: 24 "i" ${place.narrow} px against 24 "M" ${place.wide} px`)
      }
      await page.screenshot({ path: join(artifacts, `look-code-${session.page}.png`), fullPage: true })
    })

    await run.step(`${session.lang}: the live panel's title keeps one line beside or above its buttons at 380 px`, async () => {
      await page.setViewportSize({ width: 380, height: 600 })
      const found = await page.evaluate(() => {
        const box = (element) => {
          const r = element.getBoundingClientRect()
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
        }
        const panel = document.querySelector('[data-place="live"] [data-testid="live-panel"]')
        const title = panel.querySelector('.qvx-live__title')
        const style = getComputedStyle(title)
        const controls = [...panel.querySelectorAll('.qvx-live__top > :not(.qvx-live__title)')].map(box)
        return {
          text: title.textContent,
          title: box(title),
          lines: Math.round(title.getBoundingClientRect().height / Number.parseFloat(style.lineHeight === 'normal' ? Number.parseFloat(style.fontSize) * 1.2 : style.lineHeight)),
          cut: title.scrollWidth > title.clientWidth + 1,
          panel: box(panel),
          controls,
        }
      })
      const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5
      assert.equal(found.lines, 1, `"${found.text}" takes ${found.lines} lines`)
      assert.equal(found.cut, false, `"${found.text}" is cut`)
      assert.ok(found.title.left >= found.panel.left && found.title.right <= found.panel.right, `"${found.text}" leaves the panel`)
      for (const control of found.controls) assert.ok(!overlaps(found.title, control), `"${found.text}" ${JSON.stringify(found.title)} runs under a button ${JSON.stringify(control)}`)
      await page.locator('[data-place="live"]').screenshot({ path: join(artifacts, `look-live-380-${session.page}.png`) })
    })
    assert.deepEqual(errors, [])
  }
})

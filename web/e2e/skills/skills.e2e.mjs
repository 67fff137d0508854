// End-to-end run of skills against the real executable and the development service: a
// harness page on localhost installs skills through the link page's steps, prepares them for
// a local agent turn (the package uploaded in chunks, the folder with SKILL.md on disk, the
// catalogue naming the host's absolute path), and uninstalls them, also while the executable
// is stopped (the removal waits and is flushed at the next preparation). Then the built page
// as the hosted site: the link page installs a skill and opens its conversation, and a local
// agent turn's chat request carries the catalogue with the host's absolute SKILL.md path, and
// the skills screen uninstalls the skill, which removes its folder on the host.
//
//   node e2e/skills/skills.e2e.mjs [dist]   (after npm run build)
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when either is missing or port 17860 stays taken.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startDevService } from '../../../tools/dev-service/server.mjs'
import { chooseAgentFolder, kIdentifier, launchChromium, openHarness, prepareHost, Run, until } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const kSession = 'skills-e2e-chat'
const dist = resolve(process.argv[2] ?? join(here, '../../dist'))

function catalogueOf(message) {
  const lines = message.split('\n')
  assert.equal(lines[0], '<skills_instructions>')
  assert.equal(lines.at(-1), '</skills_instructions>')
  const json = message.slice(message.indexOf('\n[') + 1, message.lastIndexOf('\n</skills_instructions>'))
  return JSON.parse(json)
}

await new Run('skills end-to-end run').main(async (run) => {
  if (!existsSync(join(dist, 'index.html'))) run.skip(`no built page in ${dist} (npm run build)`)
  const { home, host } = await prepareHost(run)
  const service = await startDevService({ site: dist, scenario: 'skills' })
  run.defer(() => service.close())
  const { origin, page, errors } = await openHarness(run, host, join(here, 'harness'))
  await page.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
  await page.goto(`${origin}/index.html`)
  await page.waitForFunction(() => window.__e2e !== undefined)
  const e2e = (name, ...args) => page.evaluate(({ name, args }) => window.__e2e[name](...args), { name, args })
  const skillsRoot = join(home.env.XDG_DATA_HOME, kIdentifier, 'skills')
  const folder = join(run.scratch, 'work')
  mkdirSync(folder, { recursive: true })
  let prepared
  let siteTab
  let siteCatalogue

  await run.step('the link page installs two skills from the service', async () => {
    for (const id of ['sk-large', 'sk-writer']) {
      const steps = await e2e('link', id)
      assert.deepEqual(steps.map((step) => step.text ?? step.state), ['正在检查技能…', '正在安装技能…', '正在打开对话…', 'done'], JSON.stringify(steps))
    }
    const state = await e2e('state')
    assert.deepEqual(state.ids, ['sk-writer', 'sk-large'])
    assert.deepEqual(state.keys, ['app_skill_entries', 'app_skill_instructions', 'app_skills'])
    assert.deepEqual(service.requestsTo('skill/get').map((entry) => entry.query), [
      { id: 'sk-large', options: '3' },
      { id: 'sk-writer', options: '3' },
    ])
  })

  await run.step('a local agent turn uploads each package in chunks; the folders hold SKILL.md', async () => {
    assert.deepEqual(await e2e('select', kSession, folder), { value: { directory: folder } })
    const turn = await e2e('turn', kSession, 'sk-large')
    assert.equal(turn.error, undefined, turn.error)
    const large = turn.value.progress.filter((entry) => entry.name === 'Large skill')
    const loaded = [...new Set(large.filter((entry) => entry.stage === 'downloading').map((entry) => entry.loaded))]
    assert.deepEqual(loaded, [0, 524_288, 1_048_576, 1_300_000])
    assert.equal(large.at(-1).stage, 'extracting')
    prepared = catalogueOf(turn.value.message)
    assert.deepEqual(prepared.map((entry) => [entry.name, entry.selected]), [['Report writer', false], ['Large skill', true]])
    for (const entry of prepared) {
      assert.ok(entry.file.startsWith(`${realpathSync(skillsRoot)}/`), entry.file)
      assert.equal(entry.directory, dirname(entry.file))
      assert.equal(existsSync(entry.file), true, entry.file)
    }
    assert.match(readFileSync(prepared[0].file, 'utf8'), /^---\nname: Report writer\n/)
    assert.equal(prepared[0].file.endsWith('/report-writer/SKILL.md'), true, prepared[0].file)
    assert.equal(existsSync(join(prepared[1].directory, 'assets/padding.bin')), true)
  })

  await run.step('the next turn finds both ready and downloads nothing', async () => {
    const downloads = service.requests.filter((entry) => entry.area === 'skills').length
    const turn = await e2e('turn', kSession)
    assert.equal(turn.error, undefined, turn.error)
    assert.deepEqual(turn.value.progress, [])
    assert.deepEqual(catalogueOf(turn.value.message).map((entry) => entry.file), prepared.map((entry) => entry.file))
    assert.equal(service.requests.filter((entry) => entry.area === 'skills').length, downloads)
  })

  await run.step('uninstall removes the folder on the host', async () => {
    assert.equal((await e2e('uninstall', 'sk-writer')).error, undefined)
    assert.equal(existsSync(prepared[0].directory), false)
    assert.deepEqual((await e2e('state')).pendingRemovals, [])
  })

  await run.step('an uninstall while the executable is stopped is flushed at the next preparation', async () => {
    await host.stop()
    await until('the bridge client to notice', async () => (await e2e('state')).connected === false, 10_000)
    assert.equal((await e2e('uninstall', 'sk-large')).error, undefined)
    const waiting = await e2e('state')
    assert.deepEqual([waiting.ids, waiting.pendingRemovals], [[], ['sk-large']])
    assert.equal(existsSync(prepared[1].directory), true)
    await host.start()
    // A skill installed meanwhile is prepared by the next turn; the removal goes first.
    const steps = await e2e('link', 'sk-writer')
    assert.equal(steps.at(-1).state, 'done')
    assert.deepEqual((await e2e('state')).pendingRemovals, ['sk-large'])
    assert.equal(existsSync(prepared[1].directory), true)
    assert.deepEqual(await e2e('select', kSession, folder), { value: { directory: folder } })
    const turn = await e2e('turn', kSession)
    assert.equal(turn.error, undefined, turn.error)
    assert.equal(existsSync(prepared[1].directory), false)
    assert.deepEqual((await e2e('state')).pendingRemovals, [])
    assert.equal(catalogueOf(turn.value.message).length, 1)
  })

  await run.step('the hosted site: a linked skill\'s conversation sends its catalogue with the host path in a local agent turn', async () => {
    const browser = await launchChromium()
    run.defer(() => browser.close())
    const site = await browser.newContext({ viewport: { width: 1200, height: 900 }, locale: 'zh-CN' })
    await site.addInitScript((apiBase) => localStorage.setItem('app_service_url', apiBase), service.apiBase)
    // Every notice's text, as it is shown (they go away after a few seconds).
    await site.addInitScript(() => {
      window.__noticeTexts = []
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.addedNodes) {
            if (node.nodeType !== 1) continue
            for (const text of [node, ...node.querySelectorAll('*')].filter((e) => e.matches('[data-testid="toast"] .qvx-toast-text'))) {
              window.__noticeTexts.push(text.textContent)
            }
          }
        }
      }).observe(document, { childList: true, subtree: true })
    })
    const tab = await site.newPage()
    const siteErrors = []
    tab.on('pageerror', (error) => siteErrors.push(String(error)))
    await tab.goto(`${service.url}/#/`)
    await tab.locator('[data-action="open-sign-in"]').click()
    await tab.locator('[data-testid="sign-in"] input[name="email"]').fill('skills@example.test')
    await tab.locator('[data-action="send-code"]').click()
    await tab.locator('[data-testid="sign-in"] input[name="code"]').fill('123456')
    await tab.locator('[data-action="sign-in"]').click()
    await tab.locator('[data-testid="signed-in-user"]').waitFor()

    await tab.goto(`${service.url}/#/skills/link?id=sk-writer`)
    await tab.locator('[data-view="chat"]').waitFor({ timeout: 30_000 })
    await until('the conversation of the skill to open', async () => (await tab.locator('.qvx-chat-sessions .is-active').count()) === 1, 15_000)
    // The new conversation says that it carries the skill: a notice, and the skill beside the input.
    assert.equal((await tab.locator('[data-testid="chat-skill"]').textContent()).trim(), '技能：Report writer')
    await until('the notice', async () => (await tab.evaluate(() => window.__noticeTexts)).includes('新对话已附带技能「Report writer」'), 15_000)
    await tab.locator('[data-mode="agent"]').click()
    await tab.locator('[data-environment="local"]').click()
    const before = service.requestsTo('chat/message/send').length
    await tab.locator('[data-testid="composer"]').fill('use the report writer')
    await tab.keyboard.press('Enter')
    const picker = tab.locator('.qvx-modal:has([data-testid="agent-directory-picker"])')
    await picker.waitFor({ timeout: 20_000 })
    await chooseAgentFolder(picker, folder)
    // The stand-in records a request as it arrives and its context once the body is read.
    const sent = () => service.requestsTo('chat/message/send').slice(before).find((entry) => entry.context !== undefined)
    await until('the chat request', () => sent() !== undefined, 60_000)
    const { context } = sent()
    const messages = Array.isArray(context.system_message) ? context.system_message : [context.system_message]
    const catalogue = catalogueOf(messages.at(-1))
    assert.deepEqual(catalogue.map((entry) => [entry.name, entry.selected]), [['Report writer', true]])
    assert.ok(catalogue[0].file.startsWith(`${realpathSync(skillsRoot)}/`), catalogue[0].file)
    assert.equal(existsSync(catalogue[0].file), true)
    assert.equal(context.agent_mode, 'local')
    assert.deepEqual(siteErrors, [])
    siteTab = tab
    siteCatalogue = catalogue
  })

  await run.step('the skills screen uninstalls the skill after the confirmation; its folder leaves the host', async () => {
    const tab = siteTab
    await tab.goto(`${service.url}/#/skills`)
    const row = tab.locator('[data-testid="skills-list"] li[data-id="sk-writer"]')
    await row.waitFor()
    assert.equal(await row.locator('[data-part="title"]').textContent(), 'Report writer')
    await row.locator('[data-action="uninstall"]').click()
    await tab.locator('[role="dialog"] [data-action="confirm-uninstall"]').click()
    await tab.locator('[data-testid="skills-empty"]').waitFor()
    assert.equal(await tab.locator('[role="dialog"]').count(), 0)
    await until('the host to remove the folder', async () => !existsSync(siteCatalogue[0].directory), 10_000)
    assert.deepEqual(await tab.evaluate(() => [localStorage.getItem('app_skills'), localStorage.getItem('app_skill_pending_removals')]), [null, null])
  })

  assert.deepEqual(errors, [])
})

// End-to-end run of the workspace terminals, the preview and artifact blocks against the real
// executable: a harness page on localhost, opened in Chromium, boots a project through the
// executable's bridge and shows the terminal panel and preview over it; an artifact card
// writes a small Node.js project and runs "npm run dev" in the terminal "Development".
//
//   node e2e/terminals/terminals.e2e.mjs [dist]
//
// The last part opens the page itself (the built page in `dist`, else one built for the run)
// as the hosted site and goes from 代码编辑器 to 对话 and back.
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when either is missing or port 17860 stays taken.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs'
import { connect, createServer } from 'node:net'
import { userInfo } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildPage, kTimeScale, openHarness, prepareHost, Run, seedProjectsRoot, servePage, until, web } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const artifacts = resolve(process.env.QVX_TEST_ARTIFACTS ?? join(web, '../build/test-artifacts'))
const kProject = 'e2e-chat_todo'
const kServer = [
  "const http = require('http')",
  "const server = http.createServer((request, response) => {",
  "  response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })",
  "  response.end('<!doctype html><title>fixture</title><h1 id=\"hello\">Preview fixture</h1>')",
  '})',
  "server.listen(0, '127.0.0.1', () => console.log('fixture listening on ' + server.address().port))",
].join('\n')
const kPackage = JSON.stringify({ name: 'fixture', private: true, scripts: { dev: 'node server.js' } })

/** A port the system handed out a moment ago (sshd cannot listen on port 0). */
function freePort() {
  return new Promise((done) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => done(port))
    })
  })
}

function portAccepts(port) {
  return new Promise((done) => {
    const client = connect({ host: '127.0.0.1', port })
    client.once('connect', () => {
      client.destroy()
      done(true)
    })
    client.once('error', () => done(false))
  })
}

/**
 * Debian's OpenSSH server on 127.0.0.1 with its own host key, accepting one client key;
 * answers {port, clientKey, knownHosts}, or undefined when OpenSSH is not installed.
 */
async function startSshd(run, dir) {
  if (!['/usr/sbin/sshd', '/usr/bin/ssh', '/usr/bin/ssh-keygen'].every((tool) => existsSync(tool))) return undefined
  mkdirSync(dir, { recursive: true, mode: 0o700 })
  for (const key of ['host_key', 'client_key']) execFileSync('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, key)])
  copyFileSync(join(dir, 'client_key.pub'), join(dir, 'authorized_keys'))
  if (process.getuid() === 0) mkdirSync('/run/sshd', { recursive: true, mode: 0o755 })
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort()
    const config = join(dir, 'sshd_config')
    writeFileSync(
      config,
      [
        `ListenAddress 127.0.0.1:${port}`,
        `HostKey ${join(dir, 'host_key')}`,
        `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
        'PidFile none', 'UsePAM no', 'StrictModes no', 'PrintMotd no', 'PrintLastLog no',
        'PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'PermitRootLogin prohibit-password', 'UseDNS no', '',
      ].join('\n'),
    )
    const server = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config], { stdio: 'ignore' })
    let ended = false
    server.once('exit', () => (ended = true))
    const deadline = Date.now() + 30_000
    while (!ended && Date.now() < deadline && !(await portAccepts(port))) await new Promise((done) => setTimeout(done, 50))
    if (ended) continue
    run.defer(() => server.kill('SIGTERM'))
    const hostKey = readFileSync(join(dir, 'host_key.pub'), 'utf8').trim().split(' ').slice(0, 2).join(' ')
    return { port, clientKey: join(dir, 'client_key'), knownHost: `[127.0.0.1]:${port} ${hostKey}` }
  }
  throw new Error('sshd did not start')
}

function artifact(actions) {
  return actions
    .map(({ type, path, content }) => (type === 'file' ? `<boltAction type="file" filePath="${path}">\n${content}\n</boltAction>\n` : `<boltAction type="shell">\n${content}\n</boltAction>\n`))
    .join('')
}

await new Run('workspace terminals end-to-end run').main(async (run) => {
  const { home, host } = await prepareHost(run)
  const root = join(run.scratch, 'projects')
  seedProjectsRoot(home, root)
  const outside = join(run.scratch, 'outside')
  mkdirSync(outside)
  // An SSH host of the editor's configuration, as the host lists it for the terminal menu.
  const sshd = await startSshd(run, join(run.scratch, 'ssh'))
  if (sshd) {
    const knownHosts = home.seed('ssh-client/known_hosts', `${sshd.knownHost}\n`)
    const clientConfig = home.seed(
      'ssh-client/config',
      [
        'Host testhost', '  HostName 127.0.0.1', `  Port ${sshd.port}`, `  User ${userInfo().username}`,
        `  IdentityFile ${sshd.clientKey}`, '  IdentitiesOnly yes', `  UserKnownHostsFile ${knownHosts}`,
        '  GlobalKnownHostsFile /dev/null', '  StrictHostKeyChecking yes', '  BatchMode yes', '  LogLevel ERROR', '',
      ].join('\n'),
    )
    home.seed('.config/Code/User/settings.json', { 'remote.SSH.configFile': clientConfig })
  }
  const { origin, page, errors } = await openHarness(run, host, join(here, 'harness'))
  await page.setViewportSize({ width: 1200, height: 900 })
  await page.goto(`${origin}/index.html`)
  await page.waitForFunction(() => window.__e2e !== undefined)
  const e2e = (name, ...args) => page.evaluate(({ name, args }) => window.__e2e[name](...args), { name, args })
  const screen = (name) => page.locator(`[data-terminal-screen="${name}"] .xterm-rows`)
  const focus = (name) => page.locator(`[data-terminal-screen="${name}"] .xterm-screen`).click()
  const screenText = async (name) => ((await screen(name).textContent()) ?? '').replace(/\u00a0/g, ' ')
  const actionStates = () => page.$$eval('[data-block="boltArtifact"] li', (rows) => rows.map((row) => row.getAttribute('data-state')))

  let folder
  await run.step('the panel over a booted project opens a local terminal running a shell', async () => {
    await e2e('mountPanel', kProject, 'Todo')
    await page.locator('[data-terminal="Terminal 1"]').waitFor({ timeout: 60_000 })
    folder = join(root, readdirSync(root).find((name) => name.startsWith('Todo--')))
    await focus('Terminal 1')
    await page.keyboard.type('echo ready-$((6*7))\n')
    await until('the shell to answer', async () => (await screenText('Terminal 1')).includes('ready-42'), 20_000)
  })

  await run.step('the new-terminal menu lists the local terminal, the SSH heading and the configured host', async () => {
    await page.locator('[data-action="new-terminal"]').click()
    const menu = page.locator('[data-testid="terminal-menu"]')
    await menu.waitFor()
    await until('the SSH hosts to be read', async () => !(await menu.textContent()).includes('正在读取 SSH 配置'), 10_000)
    const items = await menu.locator('li').allTextContents()
    assert.deepEqual(items.slice(0, 2), ['本地终端', 'SSH 终端'])
    if (!sshd) {
      console.log('# OpenSSH is not installed: the SSH terminal is not run')
      assert.deepEqual(items.slice(2), ['未配置 SSH 主机'])
      await page.keyboard.press('Escape')
      return
    }
    await menu.locator('[data-ssh="testhost"]').click()
    const tabs = page.locator('[data-testid="terminal-panel"] [role="tab"]')
    await until('the SSH terminal tab', async () => (await tabs.count()) === 2, 30_000)
    const tab = tabs.last()
    const name = (await tab.textContent()).replace('×', '').trim()
    await until('the SSH session to answer', async () => {
      await focus(name)
      // SSH_CONNECTION is set by the server: the command ran in the SSH session, not a local shell.
      await page.keyboard.type('echo "ssh-$((2*21)) from ${SSH_CONNECTION%% *}"\n')
      await new Promise((done) => setTimeout(done, 500))
      return (await screenText(name)).includes('ssh-42 from 127.0.0.1')
    }, 30_000)
    await tab.locator('button').click()
    await page.locator('[data-terminal="Terminal 1"]').click()
  })

  await run.step('with the preview empty the frame is absent and the badge shows "--"', async () => {
    await page.locator('[data-view="preview"]').click()
    assert.equal(await page.locator('[data-testid="preview-port"]').textContent(), '--')
    assert.match(await page.locator('[data-testid="preview-empty"]').textContent(), /No Development Server.*npm run dev/s)
    await page.locator('[data-view="code"]').click()
  })

  let port
  await run.step('an artifact card writes the project and runs "npm run dev"; its port shows in the preview', async () => {
    const content = artifact([
      { type: 'file', path: 'package.json', content: kPackage },
      { type: 'file', path: 'server.js', content: kServer },
      { type: 'shell', content: 'npm run dev' },
    ])
    // Streamed in two parts: the first action completes before the rest arrives.
    await e2e('card', 'e2e-chat', 'todo', content.slice(0, content.indexOf('filePath="server.js">') + 40), false)
    await page.waitForFunction(() => document.querySelectorAll('[data-block="boltArtifact"] li').length === 2)
    await until('the first file to be written', async () => (await actionStates())[0] === 'success', 20_000)
    assert.deepEqual(await actionStates(), ['success', 'loading'])
    assert.equal(readFileSync(join(folder, 'package.json'), 'utf8'), `${kPackage}\n`)
    await e2e('card', 'e2e-chat', 'todo', content, true)
    await until('the files to be written', async () => existsSync(join(folder, 'server.js')), 20_000)
    assert.equal(readFileSync(join(folder, 'package.json'), 'utf8'), `${kPackage}\n`)
    await page.locator('[data-terminal="Development"]').waitFor({ timeout: 20_000 })
    await page.locator('[data-testid="preview"]').waitFor({ state: 'visible', timeout: 60_000 })
    await until('a port in the preview bar', async () => /^\d+$/.test((await page.locator('[data-testid="preview-port"]').textContent()) ?? ''), 60_000)
    port = Number(await page.locator('[data-testid="preview-port"]').textContent())
    assert.equal(await page.locator('[data-testid="preview-frame"]').getAttribute('src'), `http://127.0.0.1:${port}/`)
    const hello = page.frameLocator('[data-testid="preview-frame"]').locator('#hello')
    assert.equal(await hello.textContent({ timeout: 20_000 }), 'Preview fixture')
    assert.deepEqual(await actionStates(), ['success', 'success', 'running'])
  })

  await run.step('Ctrl-C ends the command, not the shell; the port closes', async () => {
    await page.locator('[data-view="code"]').click()
    await page.locator('[data-terminal="Development"]').click()
    await focus('Development')
    await page.keyboard.press('Control+C')
    await until('the command to end', async () => (await actionStates())[2] === 'error', 20_000)
    const error = await page.locator('[data-block="boltArtifact"] li[data-state="error"] [role="note"]').textContent()
    assert.match(error, /^npm run dev\s+failed with exit code \d+$/)
    await until('the port to close', async () => (await page.locator('[data-testid="preview-port"]').textContent()) === '--', 20_000)
    await focus('Development')
    await page.keyboard.type('echo still-$((20+1))\n')
    await until('the shell to answer', async () => (await screenText('Development')).includes('still-21'), 20_000)
  })

  await run.step('file actions never write outside the project: "..", host paths and links', async () => {
    symlinkSync(outside, join(folder, 'link'))
    for (const path of ['../escape.txt', 'a/../../escape.txt', '/etc/qvx-escape.txt', '/home/qvx-escape.txt', 'link/escape.txt', `${outside}/escape.txt`]) {
      const answer = await e2e('write', path, 'x')
      assert.ok(answer.error, `${path} was written: ${JSON.stringify(answer)}`)
    }
    assert.deepEqual(readdirSync(outside), [])
    assert.equal(existsSync(join(root, 'escape.txt')), false)
    assert.equal(existsSync(join(run.scratch, 'escape.txt')), false)
    const inside = await e2e('write', '/workspace/src/ok.txt', 'fine')
    assert.deepEqual(inside, { value: { path: '/workspace/src/ok.txt' } })
    assert.equal(readFileSync(join(folder, 'src/ok.txt'), 'utf8'), 'fine')
  })

  await run.step('a file link opens its file in the panel at its line', async () => {
    const decision = await e2e('link', `file://${folder}/server.js#L6`, folder)
    assert.deepEqual(decision, { kind: 'open', request: { pname: 'agent:s1', title: folder.split('/').pop(), agentSession: 's1', file: '/server.js', line: 6 } })
    const text = await e2e('readAt', decision.request.file)
    assert.match(text.split('\n')[decision.request.line - 1], /server\.listen/)
    await page.locator('[data-view="code"]').click()
    await e2e('openAt', decision.request.file, decision.request.line)
    await until('the file to open', async () => ((await page.locator('[data-testid="tab-bar"] [data-active="true"]').textContent()) ?? '').includes('server.js'), 20_000)
    await until('its line to be selected', async () => ((await page.locator('[data-testid="code-editor"] .cm-activeLine').textContent()) ?? '').includes('server.listen'), 20_000)
  })

  await run.step('the page itself: leaving 代码编辑器 and coming back gives a working terminal and a new one each time', async () => {
    // The page as the hosted site in a tab of its own, its routes changed through the menu.
    const dist = process.argv[2] ? resolve(process.argv[2]) : await buildPage(join(run.scratch, 'dist'))
    const site = await servePage(dist)
    run.defer(site.close)
    const tab = await page.context().browser().newPage()
    const siteErrors = []
    tab.on('pageerror', (error) => siteErrors.push(String(error)))
    await tab.addInitScript(() => localStorage.setItem('app_setting', JSON.stringify({ data: { style: { language: 'zh-CN' } } })))
    await tab.setViewportSize({ width: 1280, height: 800 })
    await tab.goto(`${site.origin}/index.html#/codebody`)
    const menu = (title) => tab.locator('.qvx-nav-link', { hasText: title })
    const tabs = tab.locator('[data-testid="terminal-panel"] [role="tab"]')
    const shown = async (name) => ((await tab.locator(`[data-terminal-screen="${name}"] .xterm-rows`).textContent()) ?? '').replace(/\u00a0/g, ' ')
    /** Types `line` into terminal `name` until its shell shows `answer`. */
    const answers = async (name, line, answer) => {
      await tab.locator(`[data-terminal-screen="${name}"] .xterm-screen`).click()
      await tab.keyboard.type(`${line}\n`)
      await until(`${name} to answer ${answer}`, async () => (await shown(name)).includes(answer), 20_000)
    }
    assert.equal(await tab.evaluate(() => document.documentElement.lang), 'zh-cmn-Hans')
    for (let visit = 1; visit <= 4; visit++) {
      if (visit > 1) {
        await menu('对话').click()
        await tab.locator('[data-testid="codebody"]').waitFor({ state: 'detached' })
        await menu('代码编辑器').click()
      }
      await tab.locator('[data-terminal="Terminal 1"]').waitFor({ timeout: 60_000 })
      await answers('Terminal 1', `echo visit-${visit}-$((6*7))`, `visit-${visit}-42`)
      await tab.locator('[data-action="new-terminal"]').click()
      await tab.locator('[data-testid="terminal-menu"] [data-action="local-terminal"]').click()
      await until('the new terminal tab', async () => (await tabs.count()) === 2, 30_000)
      assert.equal(await tab.locator('[data-testid="terminal-panel"]').textContent().then((text) => text.includes('终端启动失败')), false)
      await answers('Terminal 2', `echo second-${visit}-$((2*21))`, `second-${visit}-42`)
    }
    await tab.close()
    assert.deepEqual(siteErrors, [])
  })

  // The texts an ended terminal shows, by interface language.
  const kEnded = {
    'en-US': { lang: 'en', ended: (code) => `Process ended (exit code ${code})`, restart: 'Restart', empty: 'No terminal is open', open: 'New terminal' },
    'zh-CN': { lang: 'zh-cmn-Hans', ended: (code) => `进程已结束（退出码 ${code}）`, restart: '重新启动', empty: '没有打开的终端', open: '新建终端' },
  }
  for (const [language, texts] of Object.entries(kEnded)) {
    await run.step(`${language}: a terminal whose shell ends says so at once, starts again, and the only terminal closes`, async () => {
      const dist = process.argv[2] ? resolve(process.argv[2]) : join(run.scratch, 'dist')
      const site = await servePage(dist)
      run.defer(site.close)
      const tab = await page.context().browser().newPage()
      const siteErrors = []
      tab.on('pageerror', (error) => siteErrors.push(String(error)))
      await tab.addInitScript((language) => {
        if (!sessionStorage.getItem('qvx-e2e-language')) {
          sessionStorage.setItem('qvx-e2e-language', '1')
          localStorage.setItem('app_setting', JSON.stringify({ data: { style: { language } } }))
        }
      }, language)
      await tab.setViewportSize({ width: 1280, height: 800 })
      await tab.goto(`${site.origin}/index.html#/codebody`)
      assert.equal(await tab.evaluate(() => document.documentElement.lang), texts.lang)
      const panel = tab.locator('[data-testid="terminal-panel"]')
      const tabs = panel.locator('[role="tab"]')
      const ended = panel.locator('[data-testid="terminal-ended"]')
      const shown = async () => ((await tab.locator('[data-terminal-screen="Terminal 1"] .xterm-rows').textContent()) ?? '').replace(/\u00a0/g, ' ')
      const type = async (line) => {
        await tab.locator('[data-terminal-screen="Terminal 1"] .xterm-screen').click()
        await tab.keyboard.type(`${line}\n`)
      }
      const shots = async (name) => {
        mkdirSync(artifacts, { recursive: true })
        for (const [width, height] of [[1280, 800], [1024, 768]]) {
          await tab.setViewportSize({ width, height })
          await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
          await tab.screenshot({ path: join(artifacts, `terminal-${name}-${language}-${width}.png`) })
        }
        await tab.setViewportSize({ width: 1280, height: 800 })
      }

      await tabs.first().waitFor({ timeout: 60_000 })
      await type('echo first-$((6*7))')
      await until('the shell to answer', async () => (await shown()).includes('first-42'), 20_000)
      // The shell ends: within a second the terminal says so, with the exit code.
      await type('exit 3')
      const typed = Date.now()
      await ended.waitFor({ timeout: 1000 * kTimeScale })
      console.log(`# ${language}: "${await ended.locator('span').textContent()}" ${Date.now() - typed} ms after "exit 3" was typed`)
      assert.equal(await ended.locator('span').textContent(), texts.ended(3))
      assert.equal(await tabs.count(), 1)
      await shots('ended')
      // Starting it again gives a shell in the same tab.
      const restart = ended.locator('[data-action="restart-terminal"]')
      assert.equal((await restart.textContent()).trim(), texts.restart)
      await restart.click()
      await ended.waitFor({ state: 'detached', timeout: 20_000 })
      await until('the new shell to answer', async () => {
        await type('echo again-$((6*7))')
        await new Promise((done) => setTimeout(done, 300))
        return (await shown()).includes('again-42')
      }, 20_000)
      assert.equal(await tabs.count(), 1)
      // The only terminal closes; the panel offers a new one.
      await tabs.first().locator('[data-action="close-terminal"]').click()
      const empty = panel.locator('[data-testid="terminal-empty"]')
      await empty.waitFor()
      assert.equal(await empty.locator('p').textContent(), texts.empty)
      assert.equal((await empty.locator('[data-action="open-terminal"]').textContent()).trim(), texts.open)
      assert.equal(await tabs.count(), 0)
      await shots('closed')
      await empty.locator('[data-action="open-terminal"]').click()
      await tabs.first().waitFor({ timeout: 30_000 })
      await until('the new terminal to answer', async () => {
        await type('echo new-$((6*7))')
        await new Promise((done) => setTimeout(done, 300))
        return (await shown()).includes('new-42')
      }, 20_000)
      // The document's language follows the user's switch in the settings.
      const other = language === 'en-US' ? 'zh-CN' : 'en-US'
      await tab.locator('.qvx-nav-link[href="#/settings"]').click()
      await tab.locator('[data-setting="language"]').selectOption(other)
      await until('the document language to follow', async () => (await tab.evaluate(() => document.documentElement.lang)) === kEnded[other].lang, 5_000)
      await tab.close()
      assert.deepEqual(siteErrors, [])
    })
  }

  await run.step('the page threw nothing', async () => {
    assert.deepEqual(errors, [])
  })
})

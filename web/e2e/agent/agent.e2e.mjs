// End-to-end run of the agent's local tools against the real executable: a harness page on
// localhost, opened in Chromium, picks the working directory in the folder picker and runs
// the tools through the executable's bridge; the run checks the page's answers, the files on
// disk and the processes.
//
//   node e2e/agent/agent.e2e.mjs
//
// QVX_EXECUTABLE names the executable (default ../build/debug/src/app/quorvaneai), QVX_CHROMIUM
// the browser. Skips, status 0, when either is missing or port 17860 stays taken.
import assert from 'node:assert/strict'
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs'
import { userInfo } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { crc32, deflateSync } from 'node:zlib'
import { alive, openHarness, prepareHost, Run, until } from '../lib/index.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const browserFixture = resolve(here, '../../../tests/fixtures/browser')
const kSession = 'agent-e2e-chat'
const kNeedsApproval = '项目目录外的文件需要单次授权。'

/** Processes whose command line names `root` as the browser tool server's file-system root. */
function toolServers(root) {
  const found = []
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      // npm rewrites its own title, so the arguments are not always NUL-separated.
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(`--filesystemRoot=${root}`)) found.push(Number(pid))
    } catch {
      // Ended meanwhile.
    }
  }
  return found
}

/** A PNG of one red pixel. */
function png() {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4)
    length.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(body))
    return Buffer.concat([length, body, crc])
  }
  const header = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0])
  const pixels = deflateSync(Buffer.from([0, 255, 0, 0]))
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))])
}

await new Run('agent tools end-to-end run').main(async (run) => {
  const { home, host } = await prepareHost(run)
  // The browser tool server is the pinned one installed for the tests, started without the network.
  home.env.npm_config_offline = 'true'
  const { origin, page, errors } = await openHarness(run, host, join(here, 'harness'))
  await page.goto(`${origin}/index.html`)
  await page.waitForFunction(() => window.__e2e !== undefined)
  const e2e = (name, ...args) => page.evaluate(({ name, args }) => window.__e2e[name](...args), { name, args })

  const base = join(run.scratch, 'folders')
  mkdirSync(join(base, 'existing'), { recursive: true })
  const outside = join(run.scratch, 'outside')
  mkdirSync(outside, { recursive: true })
  let folder

  await run.step('the picker lists the folder, creates one inside it and chooses it', async () => {
    const picker = page.locator('.qvx-modal:has([data-testid="agent-directory-picker"])')
    await page.evaluate((initial) => void (window.__picked = window.__e2e.pick(initial)), base)
    await picker.waitFor({ timeout: 15_000 })
    await picker.locator('[data-entry="existing"]').waitFor()
    assert.equal(await picker.locator('[data-testid="picker-path"]').inputValue(), base)
    assert.deepEqual(await picker.locator('[data-shortcut]').evaluateAll((nodes) => nodes.map((node) => node.dataset.shortcut)).then((kinds) => kinds.includes('home')), true)
    await picker.locator('[data-action="new-folder"]').click()
    await picker.locator('[data-testid="folder-name"]').fill('  agent-work ')
    await picker.locator('[data-action="create"]').click()
    await until('the new folder to be listed', async () => (await picker.locator('[data-testid="picker-current"]').textContent()) === join(base, 'agent-work'), 15_000)
    assert.equal(existsSync(join(base, 'agent-work')), true)
    assert.equal(await picker.locator('text=此目录没有子文件夹').count(), 1)
    await picker.locator('[data-action="choose"]').click()
    folder = await page.evaluate(() => window.__picked)
    assert.equal(folder, join(base, 'agent-work'))
    assert.equal(await picker.count(), 0)
  })

  await run.step('a path that is not a folder keeps the listing and disables the choice; Escape cancels', async () => {
    const picker = page.locator('.qvx-modal:has([data-testid="agent-directory-picker"])')
    await page.evaluate((initial) => void (window.__picked = window.__e2e.pick(initial)), base)
    await picker.locator('[data-entry="agent-work"]').waitFor({ timeout: 15_000 })
    writeFileSync(join(base, 'plain.txt'), 'not a folder')
    await picker.locator('[data-testid="picker-path"]').fill(join(base, 'plain.txt'))
    await picker.locator('[data-testid="picker-path"]').press('Enter')
    await picker.locator('[data-testid="list-error"]').waitFor()
    assert.equal(await picker.locator('[data-testid="list-error"]').textContent(), '请选择有效的工作目录')
    assert.equal(await picker.locator('[data-testid="picker-current"]').textContent(), base)
    assert.equal(await picker.locator('[data-action="choose"]').isDisabled(), true)
    await page.keyboard.press('Escape')
    assert.equal(await page.evaluate(() => window.__picked), null)
  })

  await run.step('the chosen folder becomes the chat\'s working directory and the tools open in it', async () => {
    assert.deepEqual(await e2e('select', kSession, folder), { value: { directory: folder } })
    const opened = await e2e('open', kSession)
    assert.equal(opened.error, undefined, opened.error)
    assert.equal(opened.workspace, realpathSync(folder))
    assert.equal(opened.environment.platform, 'linux')
  })

  await run.step('bash_exec: CR LF line ends, the exit code, and isError', async () => {
    const { value } = await e2e('execute', 'bash_exec', { code: ['printf "one\\ntwo\\n"', 'pwd', 'exit 3'] })
    assert.equal(value.isError, true)
    const result = JSON.parse(value.content[0].text)
    assert.deepEqual(Object.keys(result), ['exitCode', 'output', 'timedOut', 'timeoutSeconds', 'truncated', 'outputLength', 'exports'])
    assert.deepEqual(result, {
      exitCode: 3,
      output: `one\r\ntwo\r\n${realpathSync(folder)}\r\n`,
      timedOut: false,
      timeoutSeconds: 90,
      truncated: false,
      outputLength: result.output.length,
      exports: [],
    })
  })

  await run.step('a command outliving timeout_seconds 1 is killed with its children', async () => {
    const { value } = await e2e('execute', 'bash_exec', { code: ['echo "shell $$"', 'sleep 300 &', 'echo "child $!"', 'wait'], timeout_seconds: 1 })
    const result = JSON.parse(value.content[0].text)
    assert.equal(value.isError, true)
    assert.equal(result.timedOut, true)
    assert.equal(result.timeoutSeconds, 1)
    const pids = [...result.output.matchAll(/(shell|child) (\d+)/g)].map((match) => Number(match[2]))
    assert.equal(pids.length, 2, result.output)
    await until('the command and its child to end', () => pids.every((pid) => !alive(pid)), 10_000)
  })

  await run.step('write_file and edit_file inside the folder change the bytes on disk', async () => {
    const written = await e2e('execute', 'write_file', { path: '/app/notes/a.txt', content: 'héllo\nwörld\n' })
    assert.deepEqual(JSON.parse(written.value.content[0].text), { path: '/workspace/notes/a.txt', written: true })
    assert.deepEqual(readFileSync(join(folder, 'notes/a.txt')), Buffer.from('héllo\nwörld\n'))
    await e2e('execute', 'write_file', { path: 'notes/a.txt', content: 'end\n', append: true })
    const edited = await e2e('execute', 'edit_file', { path: 'notes/a.txt', old_str: 'wörld', new_str: 'world' })
    assert.deepEqual(JSON.parse(edited.value.content[0].text), { edited: true })
    assert.deepEqual(readFileSync(join(folder, 'notes/a.txt')), Buffer.from('héllo\nworld\nend\n'))
    const listed = await e2e('execute', 'list_files', {})
    assert.deepEqual(JSON.parse(listed.value.content[0].text), [{ name: 'notes', directory: true, file: false }])
    const read = await e2e('execute', 'read_file', { path: 'notes/a.txt', offset_line: 2 })
    assert.equal(read.value.content[0].text, '   2 | world\n   3 | end')
  })

  await run.step('write_file outside the folder is refused, and accepted with the approved target', async () => {
    const path = join(outside, 'new', 'out.txt')
    assert.deepEqual(await e2e('execute', 'write_file', { path, content: 'outside\n' }), { error: kNeedsApproval })
    assert.equal(existsSync(path), false)
    const target = await e2e('target', path)
    assert.deepEqual(target, { value: join(realpathSync(outside), 'new', 'out.txt') })
    assert.deepEqual(await e2e('target', 'notes/a.txt'), { value: null })
    const accepted = await e2e('execute', 'write_file', { path, content: 'outside\n' }, target.value)
    assert.equal(accepted.error, undefined, accepted.error)
    assert.deepEqual(readFileSync(path), Buffer.from('outside\n'))
  })

  await run.step('view_image reads a PNG outside the folder', async () => {
    const image = png()
    const path = join(outside, 'shot.png')
    writeFileSync(path, image)
    const { value, error } = await e2e('execute', 'view_image', { paths: [path] })
    assert.equal(error, undefined, error)
    assert.deepEqual(value.content, [
      { type: 'text', text: `图片：${realpathSync(path)}` },
      { type: 'image', data: image.toString('base64'), mimeType: 'image/png' },
    ])
  })

  await run.step('the system message: AGENTS.md third, the summary on linux with the agent shell', async () => {
    const before = await e2e('systemMessage', false)
    assert.equal(before.value.length, 2)
    writeFileSync(join(folder, 'AGENTS.md'), '# Rules\nUse tabs ✓\n')
    const { value: message, error } = await e2e('systemMessage', false)
    assert.equal(error, undefined, error)
    assert.equal(message.length, 3)
    assert.equal(message[2], '# Rules\nUse tabs ✓\n')
    assert.ok(message[0].includes('xdotool'))
    const summary = JSON.parse(message[1].replace(/^<localenv>\n/, '').replace(/\n<\/localenv>$/, ''))
    assert.equal(summary.platform, 'linux')
    assert.equal(summary.shell, existsSync('/bin/bash') ? '/bin/bash' : '/bin/sh')
    assert.deepEqual(summary.shellArgs, ['-c'])
    assert.equal(summary.cwd, realpathSync(folder))
    assert.deepEqual(Object.keys(summary).slice(0, 6), ['platform', 'osVersion', 'arch', 'shell', 'shellArgs', 'cwd'])
    const bash = await e2e('bashTool')
    assert.equal(bash.inputSchema.properties.code.description, `Array of command lines for ${[summary.shell, ...summary.shellArgs].join(' ')}, joined with newlines for execution.`)
    writeFileSync(join(folder, 'AGENTS.md'), Buffer.from([0x23, 0xff, 0xfe]))
    assert.ok((await e2e('systemMessage', false)).error)
  })

  await run.step('browser tools are listed through the host and stopped on close', async () => {
    if (!existsSync(join(browserFixture, 'node_modules/chrome-devtools-mcp/package.json'))) {
      console.log('# skipped: tests/fixtures/browser is not installed')
      return
    }
    // The agent's folder holds the pinned tool server, so npx finds it without the network.
    copyFileSync(join(browserFixture, 'package.json'), join(folder, 'package.json'))
    copyFileSync(join(browserFixture, 'package-lock.json'), join(folder, 'package-lock.json'))
    symlinkSync(realpathSync(join(browserFixture, 'node_modules')), join(folder, 'node_modules'))
    const listed = await e2e('browserTools')
    assert.equal(listed.error, undefined, listed.error)
    assert.ok(listed.value.includes('list_pages'), listed.value.join(' '))
    assert.equal(await e2e('isBrowserTool', 'list_pages'), true)
    assert.equal(await e2e('isBrowserTool', 'bash_exec'), false)
    const servers = () => toolServers(realpathSync(folder))
    assert.ok(servers().length > 0)
    assert.equal((await e2e('close')).error, undefined)
    await until('the browser tool server to end', () => servers().length === 0, 15_000)
    assert.deepEqual(errors, [])
  })
})

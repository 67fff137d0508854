import { describe, expect, it } from 'vitest'
import { unzipSync, strFromU8 } from 'fflate'
import {
  ArtifactBlock,
  actionLabel,
  artifactProject,
  artifactTitle,
  kActionNotFound,
  kActionStateError,
  kEmptyFilePath,
  kNothingToExport,
  kShellCommandError,
  zipFileActions,
  type ArtifactWorkspace,
} from '../../src/workspace/artifacts/artifactBlock'

/** A workspace whose calls are recorded and whose commands the test ends. */
class FakeWorkspace implements ArtifactWorkspace {
  readonly calls: string[] = []
  readonly pending: Array<{ command: string; finish(code: number): void }> = []
  terminalFails = false
  getOrCreateTerminal = async (name: string) => {
    this.calls.push(`terminal ${name}`)
    if (this.terminalFails) throw new Error('web container boot fail')
    return { pid: 'term_1' }
  }
  writeFile = async (path: string, content: string) => {
    this.calls.push(`write ${path} ${JSON.stringify(content)}`)
    if (path.includes('..')) throw new Error('项目路径无效')
    return { path }
  }
  executeCommand = (options: { pid: string; command: string; showCommand?: boolean; exceptionExit?: boolean }) => {
    this.calls.push(`run ${options.pid} ${options.command} ${options.showCommand} ${options.exceptionExit}`)
    return new Promise<{ code: number }>((resolve, reject) => {
      this.pending.push({
        command: options.command,
        finish: (code) => (code === 0 ? resolve({ code }) : reject(new Error(`${options.command} failed with exit code ${code}`))),
      })
    })
  }
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))
const kBlock = '<boltAction type="file" filePath="a.txt">A</boltAction><boltAction type="shell">npm i</boltAction><boltAction type="file" filePath="b.txt">B</boltAction>'

function states(block: ArtifactBlock): string {
  return block.actions.map((a) => a.state).join(',')
}

describe('ArtifactBlock', () => {
  it('lists an action as loading when its tag opens and as created when it closes', () => {
    const block = new ArtifactBlock()
    block.update('<boltAction type="shell">np', false)
    expect(states(block)).toBe('loading')
    block.update('<boltAction type="shell">npm i</boltAction>', false)
    expect(block.actions).toEqual([{ id: '0', type: 'shell', filepath: '', content: 'npm i', state: 'created' }])
  })

  it('runs every created action in order once the panel loads, commands in the terminal "Development"', async () => {
    const block = new ArtifactBlock()
    block.update(kBlock, true)
    const workspace = new FakeWorkspace()
    const loaded = block.load(workspace)
    await settle()
    expect(workspace.calls).toEqual(['terminal Development', 'write a.txt "A\\n"', 'run term_1 npm i true true'])
    expect(states(block)).toBe('success,running,queue')
    workspace.pending[0]!.finish(0)
    await loaded
    expect(workspace.calls.at(-1)).toBe('write b.txt "B\\n"')
    expect(states(block)).toBe('success,success,success')
  })

  it('runs an action as soon as its tag closes while the panel is loaded, and never twice', async () => {
    const block = new ArtifactBlock()
    const workspace = new FakeWorkspace()
    block.update('<boltAction type="file" filePath="a.txt">A</boltAction>', false)
    await block.load(workspace)
    block.update('<boltAction type="file" filePath="a.txt">A</boltAction><boltAction type="file" filePath="b.txt">B</boltAc', false)
    await settle()
    expect(states(block)).toBe('success,loading')
    block.update('<boltAction type="file" filePath="a.txt">A</boltAction><boltAction type="file" filePath="b.txt">B</boltAction>', true)
    await settle()
    expect(states(block)).toBe('success,success')
    await block.load(workspace)
    expect(workspace.calls.filter((c) => c.startsWith('write'))).toEqual(['write a.txt "A\\n"', 'write b.txt "B\\n"'])
  })

  it('goes on after a failed action and records its message', async () => {
    const block = new ArtifactBlock()
    block.update('<boltAction type="file" filePath="../out.txt">x</boltAction><boltAction type="file">y</boltAction><boltAction type="shell">  </boltAction><boltAction type="shell">false</boltAction><boltAction type="file" filePath="ok.txt">z</boltAction>', true)
    const workspace = new FakeWorkspace()
    const loaded = block.load(workspace)
    await settle()
    workspace.pending[0]!.finish(1)
    await loaded
    expect(block.actions.map((a) => [a.state, a.error])).toEqual([
      ['error', '项目路径无效'],
      ['error', kEmptyFilePath],
      ['error', kShellCommandError],
      ['error', 'false failed with exit code 1'],
      ['success', undefined],
    ])
  })

  it('puts every action back to created and drops the queue when the panel goes', async () => {
    const block = new ArtifactBlock()
    block.update(kBlock, true)
    const first = new FakeWorkspace()
    void block.load(first)
    await settle()
    expect(states(block)).toBe('success,running,queue')
    block.destroy()
    expect(states(block)).toBe('created,created,created')
    first.pending[0]!.finish(0)
    await settle()
    expect(states(block)).toBe('created,created,created')
    expect(first.calls.filter((c) => c.startsWith('write'))).toEqual(['write a.txt "A\\n"'])
    const second = new FakeWorkspace()
    const loaded = block.load(second)
    await settle()
    second.pending[0]!.finish(0)
    await loaded
    expect(states(block)).toBe('success,success,success')
  })

  it('still writes files when the terminal cannot be created', async () => {
    const block = new ArtifactBlock()
    block.update('<boltAction type="file" filePath="a.txt">A</boltAction>', true)
    const workspace = new FakeWorkspace()
    workspace.terminalFails = true
    await block.load(workspace)
    expect(states(block)).toBe('success')
  })

  it('refuses unknown actions and actions that are not created', async () => {
    const block = new ArtifactBlock()
    block.update('<boltAction type="shell">ls', false)
    await expect(block.runAction('9')).rejects.toThrow(kActionNotFound)
    await expect(block.runAction('0')).rejects.toThrow(kActionStateError)
  })
})

describe('labels, project and export', () => {
  it.each([
    ['loading', 'shell', true, 'Creating...'],
    ['loading', 'file', false, 'Create fail'],
    ['created', 'shell', false, 'Run command'],
    ['created', 'file', false, 'Create'],
    ['queue', 'shell', false, 'Wait Running'],
    ['queue', 'file', false, 'Wait Mount'],
    ['running', 'shell', false, 'Running'],
    ['running', 'file', false, 'Write Container'],
    ['success', 'file', false, 'Success'],
    ['error', 'shell', false, 'Error'],
  ] as const)('%s %s (streaming %s): %s', (state, type, streaming, label) => {
    expect(actionLabel({ state, type }, streaming)).toBe(label)
  })

  it('names the project after the chat session, else the context, and the title "Projects" when none', () => {
    expect(artifactProject('s1', 'ctx', 'todo')).toBe('s1_todo')
    expect(artifactProject(undefined, 'ctx', 'todo')).toBe('ctx_todo')
    expect([artifactTitle(''), artifactTitle(undefined), artifactTitle('Todo')]).toEqual(['Projects', 'Projects', 'Todo'])
  })

  it('zips the file actions under their paths, never above the archive root', () => {
    const block = new ArtifactBlock()
    block.update('<boltAction type="file" filePath="/src/a.ts">a</boltAction><boltAction type="shell">ls</boltAction><boltAction type="file" filePath="../../b.txt">b</boltAction>', true)
    const files = unzipSync(zipFileActions(block.actions))
    expect(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, strFromU8(v)]))).toEqual({ 'src/a.ts': 'a\n', 'b.txt': 'b\n' })
  })

  it('refuses to export a block without files', () => {
    const block = new ArtifactBlock()
    block.update('<boltAction type="shell">ls</boltAction>', true)
    expect(() => zipFileActions(block.actions)).toThrow(kNothingToExport)
  })
})

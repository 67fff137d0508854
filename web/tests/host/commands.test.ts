import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { Command, hostCommands } from '../../src/host/commands'
import { IpcChannel } from '../../src/host/ipc'
import { FakeHost } from './fakeHost'

afterEach(() => FakeHost.uninstall())

// The host's own table: the names of the CommandSpec entries of src/app/commands.cpp.
function hostTableNames(): string[] {
  const source = readFileSync(join(__dirname, '../../../src/app/commands.cpp'), 'utf8')
  return [...source.matchAll(/CommandSpec\{"([^"]+)"/g)].map((match) => match[1]!)
}

describe('the page command table', () => {
  it('names exactly the commands of the host table, in its order', () => {
    const names = hostTableNames()
    expect(names.length).toBeGreaterThan(0)
    expect(Object.values(Command)).toEqual(names)
  })
})

describe('typed host commands', () => {
  // Made once a host is installed: a channel registers its callback with the shim.
  let channel: IpcChannel<unknown> | undefined
  const bytes = new Uint8Array([1, 2, 3])
  const cases: [string, () => Promise<unknown>, string, unknown | (() => unknown)][] = [
    ['bridgeInfo', () => hostCommands.bridgeInfo({ retry: true }), 'bridge_info', { retry: true }],
    ['bridgeInfo without retry', () => hostCommands.bridgeInfo(), 'bridge_info', {}],
    ['captureFrame', () => hostCommands.captureFrame({ source: 'display-1', width: 1024 }), 'capture_frame', { source: 'display-1', width: 1024 }],
    ['desktopCall', () => hostCommands.desktopCall('quit'), 'desktop_call', { name: 'quit', data: {} }],
    ['directoryAccessRespond', () => hostCommands.directoryAccessRespond({ id: 'a', allowed: false }), 'directory_access_respond', { id: 'a', allowed: false }],
    ['downloadUpdate', () => hostCommands.downloadUpdate('https://x/y', 'y.deb', (channel = new IpcChannel<unknown>(() => {}))), 'download_update', () => ({ url: 'https://x/y', filename: 'y.deb', onProgress: channel })],
    ['localEnvironment', () => hostCommands.localEnvironment({ action: 'locale', locale: 'en-US' }), 'local_environment', { action: 'locale', locale: 'en-US' }],
    ['mcpDiscoverTools', () => hostCommands.mcpDiscoverTools({ config: { command: 'node' } }), 'mcp_discover_tools', { config: { command: 'node' } }],
    ['projectDirectoryChange', () => hostCommands.projectDirectoryChange(), 'project_directory_change', {}],
    ['projectDirectoryInfo', () => hostCommands.projectDirectoryInfo(), 'project_directory_info', {}],
    ['projectDirectoryOpen', () => hostCommands.projectDirectoryOpen(), 'project_directory_open', {}],
    ['storageBackupPath', () => hostCommands.storageBackupPath(), 'storage_backup_path', {}],
    ['storagePickDirectory', () => hostCommands.storagePickDirectory(), 'storage_pick_directory', {}],
    ['storageBatch', () => hostCommands.storageBatch({ operations: [] }), 'storage_batch', { operations: [] }],
    ['storageBatchRaw', () => hostCommands.storageBatchRaw(bytes), 'storage_batch_raw', bytes],
    ['storageCancelExit', () => hostCommands.storageCancelExit({ message: 'm', generation: 2 }), 'storage_cancel_exit', { message: 'm', generation: 2 }],
    ['storageFinishExit', () => hostCommands.storageFinishExit({ generation: 2 }), 'storage_finish_exit', { generation: 2 }],
  ]

  it.each(cases)('%s calls %s', async (_, call, name, parameters) => {
    const host = new FakeHost().on(name, () => 'answer').install()
    await expect(call()).resolves.toBe('answer')
    expect(host.calls).toEqual([{ cmd: name, args: typeof parameters === 'function' ? parameters() : parameters }])
  })

  it('covers every command of the table', () => {
    expect(new Set(cases.map(([, , name]) => name))).toEqual(new Set(Object.values(Command)))
  })

  it('rejects with the host text', async () => {
    new FakeHost().on('project_directory_open', () => {
      throw '无法打开目录'
    }).install()
    await expect(hostCommands.projectDirectoryOpen()).rejects.toBe('无法打开目录')
  })
})

// Compiled by the page's type check (vue-tsc over src/ and tests/), never run: every name the
// page sends the host is a key of a typed table, so a misspelt runtime action, local-environment
// action or desktop call, a missing argument or a member an operation does not read fails to
// compile. Each line under `@ts-expect-error` must fail: were it to compile, the directive would
// be unused and the type check would fail instead.
import type { BridgeCaller } from '../../src/bridge/methods'
import type { RuntimeActionName, RuntimeActionTypes } from '../../src/bridge/runtimeActions'
import { Method } from '../../src/bridge/methods'
import { hostCommands } from '../../src/host/commands'
import type { DesktopCallName, DesktopCallTypes, MobileCallName, MobileCallTypes, NativeCaller } from '../../src/host/desktopCalls'
import type { EnvironmentActionName, EnvironmentActionTypes, EnvironmentCall } from '../../src/host/environmentActions'
import { desktopCall } from '../../src/host/ipc'
import { callNative } from '../../src/host/native'
import type { ProjectRuntime } from '../../src/runtime/projectRuntime'

// Each table types exactly its names: no row without a name, no name without a row.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false
export const kTablesMatch: [
  Same<keyof RuntimeActionTypes, RuntimeActionName>,
  Same<keyof EnvironmentActionTypes, EnvironmentActionName>,
  Same<keyof DesktopCallTypes, DesktopCallName>,
  Same<keyof MobileCallTypes, MobileCallName>,
] = [true, true, true, true]

declare const runtime: ProjectRuntime
declare const bridge: BridgeCaller
declare const environment: EnvironmentCall
declare const native: NativeCaller

export async function runtimeActions(): Promise<void> {
  const text: string = await runtime.call('read_text', { path: 'a.txt', offsetLine: 1 })
  await runtime.call('clock')
  await runtime.call(Math.random() > 0.5 ? 'spawn' : 'spawn_ssh', { id: 'p', command: 'ls', args: [], options: {} })
  await bridge.call(Method.runtime, { action: 'close', data: { session: 's' } })
  void text
  // @ts-expect-error: a misspelt action
  await runtime.call('read_txt', { path: 'a.txt' })
  // @ts-expect-error: a misspelt action that reads nothing
  await runtime.call('unwach')
  // @ts-expect-error: "read" needs its path
  await runtime.call('read')
  // @ts-expect-error: the destination of "spawn_ssh" goes in its options
  await runtime.call('spawn_ssh', { id: 'p', command: 'ssh', args: [], options: {}, ssh: { alias: 'box' } })
  // @ts-expect-error: "kill" reads an id
  await runtime.call('kill', { pid: 'p' })
  // @ts-expect-error: "read_text" answers text, not bytes
  const bytes: Uint8Array = await runtime.call('read_text', { path: 'a.txt' })
  void bytes
  // @ts-expect-error: a misspelt action in a request of the bridge method "runtime"
  await bridge.call(Method.runtime, { action: 'reddir', data: { path: '/', session: 's' } })
  // @ts-expect-error: a runtime request without its session
  await bridge.call(Method.runtime, { action: 'readdir', data: { path: '/' } })
}

export async function environmentActions(): Promise<void> {
  await environment('status')
  await environment('detect', { kind: 'node' })
  await hostCommands.localEnvironment({ action: 'locale', locale: 'en-US' })
  // @ts-expect-error: a misspelt action
  await environment('detct', { kind: 'node' })
  // @ts-expect-error: a kind the host does not manage
  await environment('detect', { kind: 'ruby' })
  // @ts-expect-error: "select" needs the path
  await environment('select', { kind: 'python' })
  // @ts-expect-error: a misspelt action in the command's parameters
  await hostCommands.localEnvironment({ action: 'locle', locale: 'en-US' })
  // @ts-expect-error: "sources" reads "source", not "sources"
  await hostCommands.localEnvironment({ action: 'sources', sources: {} })
}

export async function desktopCalls(): Promise<void> {
  await desktopCall('toggleMaximize')
  await desktopCall('openURL', { url: 'https://example.test/' })
  await callNative('setLiveMuted', { muted: true })
  await native('getClientInfo')
  await hostCommands.desktopCall('quit')
  // @ts-expect-error: a misspelt desktop call
  await desktopCall('toggleMaximise')
  // @ts-expect-error: a misspelt desktop call with its data
  await desktopCall('setThem', { theme: 'dark' })
  // @ts-expect-error: "openURL" needs the address
  await desktopCall('openURL')
  // @ts-expect-error: "setAlwaysTop" reads a flag, not a text
  await desktopCall('setAlwaysTop', { flag: 'yes' })
  // @ts-expect-error: a name only a mobile host serves is no desktop call
  await desktopCall('startLive', {})
  // @ts-expect-error: a misspelt name through the native API's call
  await callNative('getClientInf')
  // @ts-expect-error: a misspelt name through the native environment's call
  await native('getDispays')
  // @ts-expect-error: a misspelt name through the typed command
  await hostCommands.desktopCall('qit')
}

// The borders of the skill operations: the bridge, the store, the downloads and the MCP
// servers a skill brings. The page's own are used unless a caller (a test) passes others.
import { getBridgeClient } from '../../bridge/client'
import { isDesktop } from '../../host/detect'
import type { DownloadOptions } from './download'
import { pageSkillStore, type SkillServer, type SkillStore } from './store'
import type { BridgeCaller } from '../../bridge/methods'

export interface SkillBridge extends BridgeCaller {
  readonly connected: boolean
}

/**
 * What installing a skill needs from the MCP servers' store: one server installed with the
 * user's configuration. Resolves false when the user cancelled the configuration.
 */
export interface SkillServerInstaller {
  installWithConfiguration(server: SkillServer, signal?: AbortSignal): Promise<boolean>
}

export interface SkillEnvironment {
  bridge: SkillBridge
  store: SkillStore
  /** True in the desktop web view. */
  desktop: boolean
  download?: DownloadOptions
  servers?: SkillServerInstaller
}

let serverInstaller: SkillServerInstaller | undefined

/** Lets the MCP servers' store install the servers of skills. */
export function setSkillServerInstaller(installer: SkillServerInstaller | undefined): void {
  serverInstaller = installer
}

/** The page's own borders, with `overrides` in their place; each is looked up on first use. */
export function skillEnvironment(overrides: Partial<SkillEnvironment> = {}): SkillEnvironment {
  let bridge = overrides.bridge
  let store = overrides.store
  return {
    get bridge() {
      bridge ??= getBridgeClient()
      return bridge
    },
    get store() {
      store ??= pageSkillStore()
      return store
    },
    desktop: overrides.desktop ?? isDesktop,
    download: overrides.download,
    get servers() {
      return overrides.servers ?? serverInstaller
    },
  }
}

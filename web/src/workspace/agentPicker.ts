// The state of `AgentDirectoryPicker`: the listing of one folder through the host, the path
// field, hidden folders, and the new-folder form. Every call shares one abort signal, so
// closing the picker abandons them (a creation is then refused by the host).
import { reactive } from 'vue'
import { getBridgeClient } from '../bridge/client'
import { errorMessage } from '../components/messages'
import { translate } from '../i18n'
import type { WorkspaceBridge } from './agentDirectory'
import { kShortcutNames } from './agentTexts'
import { Method, type FolderListing, type MethodRequest } from '../bridge/methods'

export const kBrowseTimeoutMs = 30_000
export const kCreateTimeoutMs = 240_000

export type { FolderListing } from '../bridge/methods'

export interface PickerState {
  listing: FolderListing | undefined
  path: string
  showHidden: boolean
  newFolder: { open: boolean; name: string }
  listingBusy: boolean
  creating: boolean
  listError: string
  createError: string
}

/** A shortcut's name: the known kinds by their text, any other by its path. */
export function shortcutName(shortcut: { kind: string; path: string }): string {
  const name = kShortcutNames[shortcut.kind]
  return name ? translate(name) : shortcut.path
}

export function createPicker(bridge: () => WorkspaceBridge = () => getBridgeClient()) {
  const controller = new AbortController()
  const state = reactive<PickerState>({
    listing: undefined,
    path: '',
    showHidden: false,
    newFolder: { open: false, name: '' },
    listingBusy: false,
    creating: false,
    listError: '',
    createError: '',
  })

  /** Lists `path` (the home folder when empty); nothing starts while a listing or creation runs. */
  async function list(path: string | undefined): Promise<void> {
    if (state.listingBusy || state.creating || controller.signal.aborted) return
    state.listError = ''
    state.createError = ''
    state.newFolder.open = false
    state.listingBusy = true
    try {
      const params: MethodRequest<typeof Method.agentWorkspaceBrowse> = { showHidden: state.showHidden }
      if (path) params.path = path
      const answer = await bridge().call(Method.agentWorkspaceBrowse, params, kBrowseTimeoutMs, controller.signal)
      if (controller.signal.aborted) return
      state.listing = answer
      state.path = answer.directory
    } catch (error) {
      if (!controller.signal.aborted) state.listError = translate(errorMessage(error))
    } finally {
      state.listingBusy = false
    }
  }

  function refresh(): Promise<void> {
    return list(state.listing?.directory ?? state.path)
  }

  function toggleHidden(): Promise<void> {
    state.showHidden = !state.showHidden
    return refresh()
  }

  /** Creates the named folder in the listed one, then lists it. */
  async function create(): Promise<void> {
    const listed = state.listing?.directory
    if (!listed || state.listingBusy || state.creating) return
    state.createError = ''
    state.creating = true
    let made: string | undefined
    try {
      const answer = await bridge().call(
        Method.agentWorkspaceCreate,
        { path: listed, name: state.newFolder.name.trim() },
        kCreateTimeoutMs,
        controller.signal,
      )
      made = answer.directory
    } catch (error) {
      if (!controller.signal.aborted) state.createError = translate(errorMessage(error))
    } finally {
      state.creating = false
    }
    if (made !== undefined && !controller.signal.aborted) {
      state.newFolder = { open: false, name: '' }
      await list(made)
    }
  }

  /** The folder "选择此目录" gives, or undefined while it is disabled. */
  function choice(): string | undefined {
    if (state.listingBusy || state.creating || !state.listing || state.listError !== '') return undefined
    return state.listing.directory
  }

  function close(): void {
    controller.abort()
  }

  return { state, list, refresh, toggleHidden, create, choice, close, signal: controller.signal }
}

export type Picker = ReturnType<typeof createPicker>

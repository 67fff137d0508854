// The workspace's logic as one module of the app origin ("assets/workspace.js"), for scripts
// that the host or a test evaluates in the window.
// The English tables of the texts this entry shows (the page registers them all itself).
import './english'
import './agentTexts'
import './terminals/texts'
import '../runtime/english'
import '../bridge/english'
import '../storage/english'
import '../host/english'
import '../components/english'
export { ProjectContainer, dedupeEvents, type FileNode, type WorkspaceRuntime } from './container'
export { ProjectFileCache, IndexedDbBackend, OpfsBackend, MemoryBackend, sharedFileCache } from './fileCache'
export { ProjectTabs } from './tabs'
export { createWorkspaceApi, type WorkspaceApi, type WorkspaceTerminals } from './api'
export { searchFiles, searchText } from './search'

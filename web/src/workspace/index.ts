// The workspace's logic as one module of the app origin ("assets/workspace.js"), for scripts
// that the host or a test evaluates in the window.
export { ProjectContainer, dedupeEvents, type FileNode, type WorkspaceRuntime } from './container'
export { ProjectFileCache, IndexedDbBackend, OpfsBackend, MemoryBackend, sharedFileCache } from './fileCache'
export { ProjectTabs } from './tabs'
export { createWorkspaceApi, type WorkspaceApi, type WorkspaceTerminals } from './api'
export { searchFiles, searchText } from './search'

// The project file cache: the facade the workspace uses and the stores underneath it.

export * from './backend'
export { IndexedDbBackend, kCacheDatabase, kCacheTable } from './indexedDb'
export { MemoryBackend } from './memory'
export { OpfsBackend } from './opfs'
export { ProjectFileCache, sharedFileCache } from './projectFileCache'

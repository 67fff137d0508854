export {
  ProjectRuntime,
  actionTimeout,
  isOwnerAlive,
  kDefaultExcludes,
  kWorkdir,
  runtimeRegistry,
  type BootAnswer,
  type DirectoryEntry,
  type FileEvent,
  type MountTree,
  type RegistryEntry,
  type RuntimeBridge,
  type RuntimeClock,
  type RuntimeOptions,
  type RuntimeProcess,
  type SpawnOptions,
  type WatchOptions,
} from './projectRuntime'
export { ensureProjectDirectory, type ProjectDirectoryGate } from './projectDirectory'
export { decodeRead, decodeExternalRead } from './encoding'
export { scanOutput, kMarkerPrefix, kMaxMarkerBody } from './portMarkers'
export * from './texts'

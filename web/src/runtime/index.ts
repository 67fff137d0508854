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
export {
  AgentToolHost,
  OutputKeeper,
  mapPath,
  textResult,
  type BashResult,
  type ToolHostOptions,
  type ToolResult,
  type ToolRuntime,
} from './agentTools'
export { bashDeclaration, builtinDeclarations, sanitizeSchema, type ToolDeclaration } from './agentDeclarations'
export { answerQuestions, askQuestions, checkQuestions, questionRequests, type QuestionRequest } from './questions'
export { buildToolServers, builtinServer, kBuiltinServerId } from './toolServers'
export * from './agentTexts'
export {
  approvalRequests,
  approvalScope,
  askApproval,
  needsApproval,
  readPermissions,
  resolveApproval,
  setPermissionStore,
  type AgentPermissions,
  type ApprovalDecision,
  type ApprovalRequest,
  type PermissionStore,
} from './approvals'
export { cleanErrorText, errorReportMessage } from './errorReport'

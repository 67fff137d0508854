export {
  BridgeClient,
  BridgeError,
  bridgeApiUrl,
  defaultCallTimeout,
  getBridgeClient,
  installBridgeClient,
  readConfiguration,
  topWindow,
  type BridgeClientOptions,
  type BridgeConfiguration,
  type BridgeHost,
} from './client'
export { isMobileDevice, isWindows } from './device'
export {
  Method,
  type BridgeCaller,
  type BrowserRequest,
  type CallOptions,
  type FolderListing,
  type MethodAnswer,
  type MethodName,
  type MethodRequest,
  type MethodTypes,
  type PreparedSkill,
  type SkillPrepareRequest,
} from './methods'
export { useLocalAgentConnection, type LocalAgentConnection } from './localAgent'
export { kConnectFailed, kVersionMismatch, kCallTimedOut, kNotInitialized } from './texts'

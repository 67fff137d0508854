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
export { useLocalAgentConnection, type LocalAgentConnection } from './localAgent'
export { kConnectFailed, kVersionMismatch, kCallTimedOut, kNotInitialized } from './texts'

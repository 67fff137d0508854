// The entry assets/runtime.js: the runtime client with the tool-call relay that sits above it, so
// that scripts the host evaluates in the window, and any document of the app origin, use the
// page's own instances of both.
import './english'
export * from './runtime'
export {
  ToolCallRelay,
  postToService,
  waitingRemoteCalls,
  type CallReport,
  type PostFunction,
  type RelayBridge,
  type RelayOptions,
  type RelayToolHost,
  type ToolCallNotice,
} from './relay/toolCallRelay'

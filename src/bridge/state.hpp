// The bridge service as the shell sees it: whether it runs, why it last failed, and the ways
// to start it (setup hook, tray retry, bridge_info with retry, deep links).
//
// There is no stop: once started, the service runs until the process exits or its accept task
// fails, which clears the running flag and stores the failure text.
//
// Thread-safety: every function here may be called from any thread. Lock order inside the
// state: the running flag, then the error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "bridge/server.hpp"
#include "common/result.hpp"

namespace bridge {

inline constexpr std::uint16_t kDefaultPort = 17860;
inline constexpr std::string_view kWebSocketUrl = "ws://127.0.0.1:17860/v1";
inline constexpr std::string_view kApiUrl = "http://127.0.0.1:17860/api";
inline constexpr std::string_view kStartFailed = "本地项目服务启动失败：";

class BridgeState {
 public:
  // A state whose server uses the default options (common::runtime::global(), the environment).
  BridgeState();
  // A state whose server takes its options from `options` (the port is start()'s argument).
  explicit BridgeState(ServerOptions options);
  ~BridgeState();
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // What the WebSocket methods reach. Takes effect at the next start.
  void set_ports(std::shared_ptr<const Ports> ports);
  // The parse budget of the WebSocket readers and its bounds. Takes effect at the next start.
  void set_parse_budget(ParseBudget budget);

  bool running() const;
  // The same as running().
  bool started() const { return running(); }
  // The last failure text; empty when the last start succeeded or nothing failed yet.
  std::string last_error() const;
  // The port the running server listens on (0 when none was bound yet).
  std::uint16_t bound_port() const;
  // The connections of the server that are open now (Server::connections(); 0 when none was
  // started).
  std::size_t connections() const;

  struct Shared;

 private:
  friend common::Status start(BridgeState& state, std::uint16_t port);
  friend common::Status retry(BridgeState& state);
  std::shared_ptr<Shared> shared_;
};

// Binds 127.0.0.1:<port> and starts the service unless it already runs (then nothing changes
// and the call succeeds). A bind failure is written to standard error as one line, stored as
// "本地项目服务启动失败：<system text>" and returned.
common::Status start(BridgeState& state, std::uint16_t port = kDefaultPort);

// start() on the port of the last start (17860 when there was none).
common::Status retry(BridgeState& state);

// {"apiUrl": "http://127.0.0.1:17860/api", "error": <last error or "">, "running": <bool>,
//  "url": "ws://127.0.0.1:17860/v1"}.
boost::json::value bridge_info(const BridgeState& state);

// The main frame's configuration script; the same text whether or not the service runs:
// window.__QVX_BRIDGE_CONFIG__ = {"apiUrl":"http://127.0.0.1:17860/api","url":"ws://127.0.0.1:17860/v1"};
std::string config_script(const BridgeState& state);

// True when `url` is "quorvane://bridge/connect" or "quorvane://bridge/open" (scheme in any
// case, host and path exactly as written, any query or fragment).
bool is_bridge_deep_link(std::string_view url);

// For a bridge deep link: retries the service and calls `show_main_window`, then returns
// true. Any other URL is ignored and false is returned.
bool handle_deep_link(BridgeState& state, std::string_view url,
                      const std::function<void()>& show_main_window);

}  // namespace bridge

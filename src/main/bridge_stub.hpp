// The shell's view of the local bridge service. Until the bridge module is linked in, these
// are implemented by bridge_stub.cpp with the same signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace bridge {

// Whether the bridge server runs, and the text of its last start error. Thread-safe.
class BridgeState {
 public:
  bool started() const;
  std::string last_error() const;
  void set(bool started, std::string error);

 private:
  mutable std::mutex mutex_;
  bool started_ = false;
  std::string last_error_;
};

// Binds 127.0.0.1:port and serves; a failure is stored, printed and returned.
common::Status start(BridgeState& state, std::uint16_t port = 17860);
// The tray's "重试本地项目服务": start() again (nothing happens while it runs).
common::Status retry(BridgeState& state);
boost::json::value bridge_info(const BridgeState& state);
// The page configuration script that sets window.__QVX_BRIDGE_CONFIG__ (main frame only).
std::string config_script(const BridgeState& state);
// True when `url` was a bridge deep link ("quorvane://bridge/connect" or ".../open"), which
// starts the bridge and shows the main window.
bool handle_deep_link(BridgeState& state, std::string_view url,
                      const std::function<void()>& show_main_window);

}  // namespace bridge

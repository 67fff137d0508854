// Stand-in for the bridge service: it serves nothing and says so.
#include "main/bridge_stub.hpp"

#include <iostream>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "common/json.hpp"

namespace bridge {

namespace {
// Used for the stored, the printed and the returned error alike, so the three texts stay the same.
constexpr std::string_view kNotBuiltIn = "本地项目服务尚未接入";
}

bool BridgeState::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::string BridgeState::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void BridgeState::set(bool started, std::string error) {
  std::lock_guard lock(mutex_);
  started_ = started;
  last_error_ = std::move(error);
}

common::Status start(BridgeState& state, std::uint16_t) {
  // started() has released the mutex again before set() takes it; std::mutex is not recursive, so
  // holding it around both calls would deadlock.
  if (state.started()) return {};
  state.set(false, std::string(kNotBuiltIn));
  std::cerr << "本地项目服务启动失败：" << kNotBuiltIn << '\n';
  return common::fail(std::string(kNotBuiltIn));
}

common::Status retry(BridgeState& state) { return start(state); }

boost::json::value bridge_info(const BridgeState& state) {
  boost::json::object info;
  info["started"] = state.started();
  const auto error = state.last_error();
  // An empty text becomes JSON null, so before the first start() the page reads null and not "".
  info["lastError"] = error.empty() ? boost::json::value(nullptr) : boost::json::value(error);
  info["port"] = 17860;
  return info;
}

std::string config_script(const BridgeState&) {
  boost::json::object config;
  config["enabled"] = false;
  return "window.__QVX_BRIDGE_CONFIG__ = Object.freeze(" + common::json::write(config) + ");";
}

bool handle_deep_link(BridgeState& state, std::string_view url,
                      const std::function<void()>& show_main_window) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "quorvane" || parsed->encoded_host() != "bridge") return false;
  const auto path = parsed->encoded_path();
  if (path != "/connect" && path != "/open") return false;
  (void)start(state);
  // Reached even when start() failed: its error stays in the state, and the link still counts as
  // handled.
  if (show_main_window) show_main_window();
  return true;
}

}  // namespace bridge

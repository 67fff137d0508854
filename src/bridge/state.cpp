/*
 * Keeps one loopback server behind a running flag and a last-error text, and turns start, retry
 * and deep-link calls into at most one running service. A start copies the stored options, binds a
 * new Server and publishes it only on success. When that server's accept task later ends by
 * itself, its callback clears the flag and stores the reason, so that a later retry can bind
 * again.
 */
#include "bridge/state.hpp"

#include <cstdio>
#include <mutex>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "common/json.hpp"
#include "common/url.hpp"

namespace bridge {

// Held by shared_ptr so that the stop callback can watch it through a weak_ptr and do nothing once
// the state is gone.
struct BridgeState::Shared {
  mutable std::mutex started_mutex;
  bool started = false;
  mutable std::mutex error_mutex;
  std::string last_error;

  ServerOptions options;  // guarded by started_mutex
  // This and `server` are guarded by started_mutex too.
  std::uint16_t last_port = kDefaultPort;
  std::unique_ptr<Server> server;

  void set_error(std::string text) {
    std::lock_guard lock(error_mutex);
    last_error = std::move(text);
  }
};

BridgeState::BridgeState() : BridgeState(ServerOptions{}) {}

BridgeState::BridgeState(ServerOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

BridgeState::~BridgeState() {
  // Declared outside the locked block, so the Server is destroyed after started_mutex is released;
  // the stop callback takes that mutex.
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(shared_->started_mutex);
    server = std::move(shared_->server);
  }
}

void BridgeState::set_ports(std::shared_ptr<const Ports> ports) {
  std::lock_guard lock(shared_->started_mutex);
  shared_->options.ports = std::move(ports);
}

void BridgeState::set_parse_budget(ParseBudget budget) {
  std::lock_guard lock(shared_->started_mutex);
  shared_->options.parse_budget = budget;
}

bool BridgeState::running() const {
  std::lock_guard lock(shared_->started_mutex);
  return shared_->started;
}

std::string BridgeState::last_error() const {
  std::lock_guard lock(shared_->error_mutex);
  return shared_->last_error;
}

// A server whose accept task failed stays in place until the next successful start, so a non-null
// `server` does not mean running.
std::uint16_t BridgeState::bound_port() const {
  std::lock_guard lock(shared_->started_mutex);
  return shared_->server ? shared_->server->port() : 0;
}

std::size_t BridgeState::connections() const {
  std::lock_guard lock(shared_->started_mutex);
  return shared_->server ? shared_->server->connections() : 0;
}

common::Status start(BridgeState& state, std::uint16_t port) {
  auto& shared = *state.shared_;
  // Held to the end: concurrent starts cannot both bind, and a stop callback that fires early
  // waits here, so its false lands after the true set below.
  std::lock_guard started(shared.started_mutex);
  if (shared.started) return {};
  // Recorded before the bind, so after a failed start on 18000 a retry tries 18000 again.
  shared.last_port = port;
  ServerOptions options = shared.options;
  options.port = port;
  auto server = std::make_unique<Server>(std::move(options));
  // A strong pointer would form a cycle, as Shared owns the server that is given the callback.
  std::weak_ptr<BridgeState::Shared> weak = state.shared_;
  auto bound = server->start([weak](std::string text) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->started_mutex);
      self->started = false;
    }
    self->set_error(std::move(text));
  });
  if (!bound) {
    std::string message = std::string(kStartFailed) + bound.error();
    std::fprintf(stderr, "%s\n", message.c_str());
    shared.set_error(message);
    return common::fail(std::move(message));
  }
  shared.started = true;
  shared.set_error({});
  shared.server = std::move(server);
  return {};
}

common::Status retry(BridgeState& state) {
  // Read in its own scope because start() locks the same non-recursive mutex.
  std::uint16_t port;
  {
    std::lock_guard lock(state.shared_->started_mutex);
    port = state.shared_->last_port;
  }
  return start(state, port);
}

boost::json::value bridge_info(const BridgeState& state) {
  boost::json::object info;
  info["apiUrl"] = kApiUrl;
  info["error"] = state.last_error();
  info["running"] = state.running();
  info["url"] = kWebSocketUrl;
  return info;
}

std::string config_script(const BridgeState&) {
  boost::json::object config;
  config["apiUrl"] = kApiUrl;
  config["url"] = kWebSocketUrl;
  return "window.__QVX_BRIDGE_CONFIG__ = " + common::json::write(config) + ";";
}

bool is_bridge_deep_link(std::string_view url) {
  auto parsed = common::url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() != "quorvane" || !parsed->has_authority()) return false;
  if (parsed->has_userinfo() || parsed->has_port()) return false;
  if (parsed->encoded_host() != "bridge") return false;
  const auto path = parsed->encoded_path();
  return path == "/connect" || path == "/open";
}

bool handle_deep_link(BridgeState& state, std::string_view url,
                      const std::function<void()>& show_main_window) {
  if (!is_bridge_deep_link(url)) return false;
  (void)retry(state);
  // Shown even when the retry failed; start() has already stored that error for bridge_info().
  if (show_main_window) show_main_window();
  return true;
}

}  // namespace bridge

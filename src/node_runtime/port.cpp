#include "node_runtime/port.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "node_runtime/application.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/environment/provision.hpp"
#include "paths/app_paths.hpp"

namespace node_runtime {
namespace {

class Module final : public Port {
 public:
  Module(std::shared_ptr<const Application> app, std::shared_ptr<sessions::RuntimeState> state,
         std::shared_ptr<environment::NodeProvision> provision)
      : app_(std::move(app)), state_(std::move(state)), provision_(std::move(provision)) {}

  boost::asio::awaitable<common::Result<Job>> prepare(std::string action, Caller caller,
                                                      boost::json::value data, Events events,
                                                      Flag alive) const override {
    std::string key = caller.key();
    {
      std::lock_guard lock(clients_mutex_);
      clients_[caller.connection].insert(key);
    }
    std::optional<EventSink> sink;
    if (events) sink.emplace(std::move(events), std::move(alive));
    auto call =
        std::make_shared<const Call>(read_call(std::move(action), std::move(key), std::move(data)));
    if (needs_node_step(*call, sink)) {
      const auto runtime_dir = paths::app_paths::runtime_directory();
      if (runtime_dir) {
        common::Status ready = co_await provision_->ensure(*runtime_dir / "node", *sink);
        if (!ready) co_return common::fail(std::move(ready.error()));
      }
    }
    co_return Job([app = app_, call, sink = std::move(sink)] { return dispatch(*app, *call, sink); });
  }

  void stop_connection(const std::string& connection_id) const override {
    std::set<std::string> keys;
    {
      std::lock_guard lock(clients_mutex_);
      auto found = clients_.find(connection_id);
      if (found == clients_.end()) return;
      keys = std::move(found->second);
      clients_.erase(found);
    }
    for (const auto& key : keys) {
      try {
        (void)dispatch(*app_, Call{.action = "close", .caller = key}, std::nullopt);
      } catch (const std::exception&) {
        // The other clients are still ended.
      }
    }
  }

 private:
  // The Node.js step of "boot": not for other actions, for a boot the runtime will refuse
  // anyway, or for a connection already gone. A runtime directory that is unknown is left
  // for the boot to report.
  bool needs_node_step(const Call& call, const std::optional<EventSink>& sink) const {
    return call.boot && call.boot->project && sink && sink->alive() && !state_->shutting_down.load();
  }

  std::shared_ptr<const Application> app_;
  std::shared_ptr<sessions::RuntimeState> state_;
  std::shared_ptr<environment::NodeProvision> provision_;
  // The runtime session keys of each connection's clients, by connection id.
  mutable std::mutex clients_mutex_;
  mutable std::map<std::string, std::set<std::string>> clients_;
};

}  // namespace

std::shared_ptr<const Port> make_port(std::shared_ptr<const Application> app,
                                      std::shared_ptr<sessions::RuntimeState> runtime_state,
                                      std::shared_ptr<environment::NodeProvision> provision) {
  return std::make_shared<Module>(std::move(app), std::move(runtime_state), std::move(provision));
}

}  // namespace node_runtime

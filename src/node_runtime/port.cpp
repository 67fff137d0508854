#include "node_runtime/port.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "node_runtime/dependencies.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/environment/provision.hpp"
#include "paths/app_paths.hpp"

namespace node_runtime {
namespace {

// The runtime session keys of each connection's clients, by connection id: a key from the
// "boot" that opens or joins its session until its "close" or the connection's teardown.
class Clients {
 public:
  // Records `key` under `connection`; true when it was not recorded yet.
  bool add(const std::string& connection, const std::string& key) {
    std::lock_guard lock(mutex_);
    return by_connection_[connection].insert(key).second;
  }
  // Forgets `key`. A connection already torn down is not made again.
  void remove(const std::string& connection, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = by_connection_.find(connection);
    if (found == by_connection_.end()) return;
    found->second.erase(key);
    if (found->second.empty()) by_connection_.erase(found);
  }
  // Takes every key of `connection` out.
  std::set<std::string> take(const std::string& connection) {
    std::lock_guard lock(mutex_);
    auto found = by_connection_.find(connection);
    if (found == by_connection_.end()) return {};
    std::set<std::string> keys = std::move(found->second);
    by_connection_.erase(found);
    return keys;
  }
  std::size_t count(const std::string& connection) const {
    std::lock_guard lock(mutex_);
    auto found = by_connection_.find(connection);
    return found == by_connection_.end() ? 0 : found->second.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> by_connection_;
};

// "close" of `key`, its outcome ignored: detaches the client and releases its scope.
void close_quietly(const Dependencies& app, const std::string& key) {
  try {
    (void)dispatch(app, Call{.action = "close", .caller = key}, std::nullopt);
  } catch (const std::exception&) {
    // Nothing more to undo.
  }
}

class Module final : public Port {
 public:
  Module(std::shared_ptr<const Dependencies> app, std::shared_ptr<sessions::RuntimeState> state,
         std::shared_ptr<environment::NodeProvision> provision)
      : app_(std::move(app)), state_(std::move(state)), provision_(std::move(provision)) {}

  boost::asio::awaitable<common::Result<Job>> prepare(std::string action, Caller caller,
                                                      boost::json::value data, Events events,
                                                      Flag alive) const override {
    std::optional<EventSink> sink;
    if (events) sink.emplace(std::move(events), std::move(alive));
    auto call =
        std::make_shared<const Call>(read_call(std::move(action), caller.key(), std::move(data)));
    if (needs_node_step(*call, sink)) {
      const auto runtime_dir = paths::app_paths::runtime_directory();
      if (runtime_dir) {
        common::Status ready = co_await provision_->ensure(*runtime_dir / "node", *sink);
        if (!ready) co_return common::fail(std::move(ready.error()));
      }
    }
    // A boot's key is recorded before it runs, so that a teardown meanwhile ends what it opens.
    const bool fresh = call->boot && clients_->add(caller.connection, call->caller);
    co_return Job([app = app_, clients = clients_, connection = std::move(caller.connection), call,
                   fresh, sink = std::move(sink)] {
      auto answer = dispatch(*app, *call, sink);
      if (call->boot && !answer && fresh) {
        // Nothing opened under a key new to the connection: what the boot registered goes.
        clients->remove(connection, call->caller);
        close_quietly(*app, call->caller);
      } else if (action_traits(call->action).closes && answer) {
        clients->remove(connection, call->caller);
      }
      return answer;
    });
  }

  ActionTraits traits(std::string_view action) const override { return action_traits(action); }

  void stop_connection(const std::string& connection_id) const override {
    for (const auto& key : clients_->take(connection_id)) close_quietly(*app_, key);
  }

  std::size_t clients(const std::string& connection_id) const override {
    return clients_->count(connection_id);
  }

 private:
  // The Node.js step of "boot": not for other actions, for a boot the runtime will refuse
  // anyway, or for a connection already gone. A runtime directory that is unknown is left
  // for the boot to report.
  bool needs_node_step(const Call& call, const std::optional<EventSink>& sink) const {
    return call.boot && call.boot->project && sink && sink->alive() && !state_->shutting_down.load();
  }

  std::shared_ptr<const Dependencies> app_;
  std::shared_ptr<sessions::RuntimeState> state_;
  std::shared_ptr<environment::NodeProvision> provision_;
  std::shared_ptr<Clients> clients_ = std::make_shared<Clients>();
};

}  // namespace

std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app,
                                      std::shared_ptr<sessions::RuntimeState> runtime_state,
                                      std::shared_ptr<environment::NodeProvision> provision) {
  return std::make_shared<Module>(std::move(app), std::move(runtime_state), std::move(provision));
}

}  // namespace node_runtime

#include "node_runtime/port.hpp"

#include <optional>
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

  boost::asio::awaitable<common::Result<Job>> prepare(std::string action, std::string caller,
                                                      boost::json::value data, Events events,
                                                      Flag alive) const override {
    std::optional<EventSink> sink;
    if (events) sink.emplace(std::move(events), std::move(alive));
    auto call = std::make_shared<const Call>(read_call(std::move(action), std::move(caller), std::move(data)));
    if (needs_node_step(*call, sink)) {
      const auto runtime_dir = paths::app_paths::runtime_directory();
      if (runtime_dir) {
        common::Status ready = co_await provision_->ensure(*runtime_dir / "node", *sink);
        if (!ready) co_return common::fail(std::move(ready.error()));
      }
    }
    co_return Job([app = app_, call, sink = std::move(sink)] { return dispatch(*app, *call, sink); });
  }

  void close(const std::string& caller) const override {
    (void)dispatch(*app_, Call{.action = "close", .caller = caller}, std::nullopt);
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
};

}  // namespace

std::shared_ptr<const Port> make_port(std::shared_ptr<const Application> app,
                                      std::shared_ptr<sessions::RuntimeState> runtime_state,
                                      std::shared_ptr<environment::NodeProvision> provision) {
  return std::make_shared<Module>(std::move(app), std::move(runtime_state), std::move(provision));
}

}  // namespace node_runtime

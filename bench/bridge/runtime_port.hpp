// A runtime port answered by one function, for the bridge benchmarks' stand-in runtimes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/ports.hpp"

namespace bench_bridge {

// A "runtime" request as the port took it: the action, the runtime session key and the
// request's "data" as sent.
struct RuntimeCall {
  std::string action;
  std::string key;
  bridge::Json data;
};

using RuntimeFunction = std::function<common::Result<common::json::Answer>(
    const RuntimeCall& call, bridge::EventCallback callback, bridge::Flag alive)>;

class FunctionRuntime final : public node_runtime::Port {
 public:
  explicit FunctionRuntime(RuntimeFunction run) : run_(std::make_shared<const RuntimeFunction>(std::move(run))) {}
  bridge::Task<common::Result<Job>> prepare(std::string action, node_runtime::Caller caller,
                                            bridge::Json data, bridge::EventCallback callback,
                                            bridge::Flag alive) const override {
    co_return Job([run = run_, call = RuntimeCall{std::move(action), caller.key(), std::move(data)},
                   callback = std::move(callback),
                   alive = std::move(alive)] { return (*run)(call, callback, alive); });
  }
  // The runtime's own: a "read" waits for room for its answer as the application's does.
  node_runtime::ActionTraits traits(std::string_view action) const override {
    return node_runtime::action_traits(action);
  }

 private:
  std::shared_ptr<const RuntimeFunction> run_;
};

// The ports of a bridge whose runtime is `run` and whose other modules are the base ports.
inline std::shared_ptr<const bridge::Ports> ports_with_runtime(RuntimeFunction run) {
  auto ports = std::make_shared<bridge::Ports>();
  ports->runtime = std::make_shared<FunctionRuntime>(std::move(run));
  return ports;
}

}  // namespace bench_bridge

// A runtime port answered by one function, for the bridge benchmarks' stand-in runtimes.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "bridge/ports.hpp"

namespace bench_bridge {

using RuntimeFunction = std::function<common::Result<common::json::Answer>(
    const bridge::RuntimeCall& call, bridge::EventCallback callback, bridge::Flag alive)>;

class FunctionRuntime final : public bridge::RuntimePort {
 public:
  explicit FunctionRuntime(RuntimeFunction run) : run_(std::move(run)) {}
  common::Result<common::json::Answer> run(const bridge::RuntimeCall& call,
                                           bridge::EventCallback callback,
                                           bridge::Flag alive) const override {
    return run_(call, std::move(callback), std::move(alive));
  }

 private:
  RuntimeFunction run_;
};

// The ports of a bridge whose runtime is `run` and whose other modules are the base ports.
inline std::shared_ptr<const bridge::Ports> ports_with_runtime(RuntimeFunction run) {
  auto ports = std::make_shared<bridge::Ports>();
  ports->runtime = std::make_shared<FunctionRuntime>(std::move(run));
  return ports;
}

}  // namespace bench_bridge

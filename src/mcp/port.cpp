/*
 * Implements the port by forwarding each call to a one-shot run. Its only state is the shared
 * application pointer, set once at construction, so concurrent calls start independent runs.
 */
#include "mcp/port.hpp"

#include <optional>
#include <utility>

#include "mcp/run.hpp"

namespace mcp {
namespace {

class Module final : public Port {
 public:
  explicit Module(std::shared_ptr<const Dependencies> app) : app_(std::move(app)) {}

  boost::asio::awaitable<common::Result<boost::json::value>> discover_tools(
      LocalConfig config) const override {
    // The run keeps a reference to the application, so this port or another owner must hold it
    // until the run ends.
    return mcp_discover_tools(*app_, std::move(config));
  }
  boost::asio::awaitable<common::Result<boost::json::value>> call(LocalConfig config,
                                                                  ToolCall call) const override {
    std::optional<ToolCall> one_call(std::move(call));
    return run_stdio(*app_, std::move(config), std::move(one_call));
  }

 private:
  std::shared_ptr<const Dependencies> app_;
};

}  // namespace

std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app) {
  return std::make_shared<Module>(std::move(app));
}

}  // namespace mcp

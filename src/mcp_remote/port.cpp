/*
 * Provides the port whose call() hands the remote's settings and the tool call on to run(), which
 * applies its default limits; the object keeps no state.
 */
#include "mcp_remote/port.hpp"

#include <utility>

namespace mcp_remote {
namespace {

class Module final : public Port {
 public:
  boost::asio::awaitable<common::Result<boost::json::value>> call(RemoteConfig remote,
                                                                  mcp::ToolCall call) const override {
    return run(std::move(remote), std::move(call));
  }
};

}  // namespace

std::shared_ptr<const Port> make_port() {
  return std::make_shared<Module>();
}

}  // namespace mcp_remote

// The MCP client for remote servers as the bridge reaches it (the remote calls of
// "mcp_call_tool").
//
// Port itself is the base, answering common::not_provided("mcp_call_tool"); make_port() gives
// the port over run() (remote.hpp), tests derive fakes. The call is awaited on the
// connection's task and stops its exchange when the awaiting task is cancelled. It may be
// called by several connections at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp_remote/remote.hpp"

namespace mcp_remote {

class Port {
 public:
  virtual ~Port() = default;
  virtual boost::asio::awaitable<common::Result<boost::json::value>> call(
      RemoteConfig remote, mcp::ToolCall call) const {
    (void)remote, (void)call;
    co_return common::not_provided("mcp_call_tool");
  }
};

std::shared_ptr<const Port> make_port();

}  // namespace mcp_remote

// The MCP client for local servers as the bridge reaches it ("mcp_discover_tools" and the
// local calls of "mcp_call_tool").
//
// Port itself is the base: every method answers common::not_provided(<bridge method>);
// make_port() gives the port over an MCP application, tests derive fakes. The runs are awaited
// on the connection's task and stop the server's whole process tree when the awaiting task is
// cancelled. Every method may be called by several connections at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"

namespace mcp {

class Port {
 public:
  virtual ~Port() = default;
  // mcp_discover_tools() (run.hpp).
  virtual boost::asio::awaitable<common::Result<boost::json::value>> discover_tools(
      LocalConfig config) const {
    (void)config;
    co_return common::not_provided("mcp_discover_tools");
  }
  // One tool call on a server started for it (run_stdio() in run.hpp).
  virtual boost::asio::awaitable<common::Result<boost::json::value>> call(LocalConfig config,
                                                                          ToolCall call) const {
    (void)config, (void)call;
    co_return common::not_provided("mcp_call_tool");
  }
};

// Local servers launched through `app`.
std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app);

}  // namespace mcp

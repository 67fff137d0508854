// What the WebSocket methods of a bridge connection reach in other modules: each module's own
// port (src/<module>/port.hpp), one per module.
//
// A port is a class its module declares, whose virtual methods take the module's own request
// records, read once from the frame (bridge/requests.hpp, with the modules' readers), and
// answer what the reply carries. The port classes themselves are the base: every method that
// answers something answers common::not_provided(<method>) ("本地服务未提供此功能：<method>"),
// so a bridge started without the application (its own tests) reaches nothing. The modules'
// make_port() gives the real ones (start-up builds the set in src/app/bridge_routes.cpp);
// tests derive fakes.
//
// Threads: each port says which of its methods block (they run on the runtime's blocking
// pool); the others run on the connection's own task (the awaitable ones are awaited there and
// must not block a thread). Every method may be called by several connections at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "agent_workspace/port.hpp"
#include "browser/port.hpp"
#include "common/result.hpp"
#include "local_environment/port.hpp"
#include "mcp/port.hpp"
#include "mcp_remote/port.hpp"
#include "node_runtime/port.hpp"
#include "project_paths/port.hpp"
#include "skills/port.hpp"

namespace paths::directory_access {
class DirectoryAccessState;
}

namespace bridge {

using Json = boost::json::value;
using Flag = std::shared_ptr<std::atomic<bool>>;
template <class T>
using Task = boost::asio::awaitable<T>;

using common::kNotProvided;
using common::not_provided;

// Delivers one runtime event to the client session that made the request. Never waits: the
// event joins the connection's bounded outgoing buffer, and a connection whose buffer is full
// is closed as a slow consumer (see docs/bridge.md), so one client never delays the events of
// another. Fails with "channel closed" once the connection's queue has closed or overflowed.
// Any thread. A byte list the event keeps as bytes (terminal output) is written straight from
// them.
using EventCallback = node_runtime::Port::Events;

// The ports of one bridge, shared by all its connections. A port left as it is answers
// kNotProvided.
struct Ports {
  // The process-wide directory-access scopes. Null: cancellations do nothing and
  // "agent_workspace_create" answers kNotProvided.
  paths::directory_access::DirectoryAccessState* access = nullptr;
  std::shared_ptr<const node_runtime::Port> runtime = std::make_shared<node_runtime::Port>();
  std::shared_ptr<const agent_workspace::Port> agent_workspace =
      std::make_shared<agent_workspace::Port>();
  std::shared_ptr<const project_paths::Port> projects = std::make_shared<project_paths::Port>();
  std::shared_ptr<const local_environment::Port> environment =
      std::make_shared<local_environment::Port>();
  std::shared_ptr<const mcp::Port> mcp = std::make_shared<mcp::Port>();
  std::shared_ptr<const mcp_remote::Port> mcp_remote = std::make_shared<mcp_remote::Port>();
  std::shared_ptr<const browser::Port> browser = std::make_shared<browser::Port>();
  std::shared_ptr<const skills::Port> skills = std::make_shared<skills::Port>();
};

}  // namespace bridge

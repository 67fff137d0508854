// What the WebSocket methods of a bridge connection reach in other modules.
//
// Routes is a table of seams that start-up fills in with the real modules (agent runtime,
// agent workspaces, projects root, MCP client, browser control, skills, local environment)
// and tests fill in with fakes. The application fills every seam; a seam left empty (a bridge
// started without the application, as in the bridge's own tests) is answered with
// "本地服务未提供此功能：<method>" instead of reaching anything.
//
// The seams take the typed requests of bridge/requests.hpp or their members: the bridge reads
// a request's parameters once, and what it passes on as JSON is a value another module owns
// and reads itself (the runtime's data, MCP configurations and calls, browser data, skill
// upload steps).
//
// Threads: functions marked "blocking" run on the runtime's blocking pool; the others run on
// the connection's own task (the awaitable ones are awaited there, so they must not block a
// thread). Every seam may be called by several connections at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/requests.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace directory_access {
class DirectoryAccessState;
}

namespace bridge {

using Json = boost::json::value;
using Flag = std::shared_ptr<std::atomic<bool>>;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kNotProvided = "本地服务未提供此功能：";

// Delivers one runtime event to the client session that made the request. Never waits: the
// event joins the connection's bounded outgoing buffer, and a connection whose buffer is full
// is closed as a slow consumer (see docs/bridge.md), so one client never delays the events of
// another. Fails with "channel closed" once the connection's queue has closed or overflowed.
// Any thread.
using EventCallback = std::function<common::Status(boost::json::object event)>;

struct Routes {
  // The process-wide directory-access scopes. Null: cancellations do nothing and
  // "agent_workspace_create" cannot register its scope.
  directory_access::DirectoryAccessState* access = nullptr;

  // Agent runtime (blocking): node_runtime::dispatch with the call's action, its data (whose
  // "session" is the runtime session key) and, when `callback` is set, the sink
  // node_runtime::EventSink(callback, alive). The teardown calls it with "close",
  // {"session": key} and an empty callback. A written answer is placed into the reply frame
  // as it is.
  std::function<common::Result<common::json::Answer>(const RuntimeCall& call,
                                                     EventCallback callback, Flag alive)>
      runtime;
  // Awaited on the connection's task before `runtime` runs a request, with the same call and
  // callback; a failure is the request's answer and `runtime` is not called. What waits for
  // the user (the Node.js download question of "boot") happens here, so that no pool thread
  // waits for it. Empty: nothing to prepare.
  std::function<Task<common::Status>(const RuntimeCall& call, EventCallback callback, Flag alive)>
      runtime_prepare;

  // Agent workspaces: info runs on the connection task; browse, create, select are blocking.
  std::function<common::Result<Json>(const std::string& session)> agent_workspace_info;
  std::function<common::Result<Json>(const std::optional<std::string>& path, bool show_hidden)>
      agent_workspace_browse;
  std::function<common::Result<Json>(const std::string& path, const std::string& name,
                                     const std::string& scope_id)>
      agent_workspace_create;
  std::function<common::Result<Json>(const std::string& session, const std::string& directory)>
      agent_workspace_select;

  // Projects root: the IPC command bodies. A change the user cancelled answers null.
  std::function<Task<common::Result<Json>>()> project_directory_info;
  std::function<Task<common::Result<Json>>()> project_directory_change;

  // local_environment with the action "open" and no other argument.
  std::function<Task<common::Result<Json>>()> local_environment_open;

  // MCP. The check_* seams read a value with the MCP types' own readers and return the
  // reader's error text. The runs stop what they started (the local server's whole process
  // tree, or the remote exchange) when the awaiting task is cancelled.
  std::function<common::Status(const Json& config)> mcp_check_local_config;
  std::function<common::Status(const Json& call)> mcp_check_tool_call;
  std::function<common::Status(const Json& remote)> mcp_check_remote_config;
  std::function<Task<common::Result<Json>>(const Json& config)> mcp_discover_tools;
  std::function<Task<common::Result<Json>>(const Json& config, const Json& call)> mcp_run_stdio;
  std::function<Task<common::Result<Json>>(const Json& remote, const Json& call)> mcp_run_remote;

  // Browser control. browser_dispatch runs "tools" or "call" for the owner key
  // ("<connection id>:<agent session>") with the request's "data": it finds the owner's
  // session slot (a "tools" creates it; a "call" without one fails with
  // "浏览器工具尚未初始化，请重新发送任务") and, after an error or when the awaiting task is
  // cancelled (the bridge's time limit), removes the slot if it is still the owner's.
  std::function<Task<common::Result<Json>>(const std::string& owner, const std::string& action,
                                           const Json& data)>
      browser_dispatch;
  std::function<Task<common::Result<Json>>(const std::string& owner)> browser_stop;
  std::function<Task<void>(const std::string& connection_id)> browser_stop_connection;
  // Blocking: copies the debugging page address and opens the browser.
  std::function<common::Result<Json>()> chrome_open_debugging;

  // Skills: register_transfer and cancel_skill are
  // called by the connection's reader; prepare and remove are blocking; the permit is the
  // process-wide extraction slot, held until the returned pointer is released.
  std::function<common::Status(const std::string& owner, const Json& params, Flag cancel)>
      skill_register_transfer;
  std::function<common::Status(const std::string& skill_id)> skill_cancel;
  std::function<void(const std::string& owner)> skill_stop_connection;
  std::function<Task<common::Result<std::shared_ptr<void>>>(Flag alive, Flag cancelled)>
      skill_extraction_permit;
  std::function<common::Result<Json>(const std::string& owner, const Json& params, Flag cancel,
                                     Flag alive, std::shared_ptr<void> permit)>
      skill_prepare;
  std::function<common::Result<Json>(const std::string& skill_id, std::shared_ptr<void> permit)>
      skill_remove;
};

}  // namespace bridge

// What the WebSocket methods of a bridge connection reach in other modules: one port per module.
//
// Each port is a class whose virtual methods take the module's own request records, read once
// from the frame (bridge/requests.hpp, with the module's readers), and answer what the reply
// carries. The port classes themselves are the base: every method that answers something
// answers "本地服务未提供此功能：<method>" (kNotProvided and the bridge method's name), so a
// bridge started without the application (its own tests) reaches nothing. Start-up derives
// from them over the real modules (src/app/module_ports.cpp); tests derive fakes.
//
// Threads: methods marked "blocking" run on the runtime's blocking pool; the others run on the
// connection's own task (the awaitable ones are awaited there and must not block a thread).
// Every method may be called by several connections at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent_workspace/agent_workspace.hpp"
#include "bridge/requests.hpp"
#include "browser/request.hpp"
#include "common/json.hpp"
#include "common/json_event.hpp"
#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp_remote/remote.hpp"
#include "skills/step.hpp"

namespace paths::directory_access {
class DirectoryAccessState;
}

namespace bridge {

using Json = boost::json::value;
using Flag = std::shared_ptr<std::atomic<bool>>;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kNotProvided = "本地服务未提供此功能：";

// kNotProvided followed by the method's name.
inline std::unexpected<std::string> not_provided(std::string_view method) {
  return common::fail(std::string(kNotProvided) + std::string(method));
}

// Delivers one runtime event to the client session that made the request. Never waits: the
// event joins the connection's bounded outgoing buffer, and a connection whose buffer is full
// is closed as a slow consumer (see docs/bridge.md), so one client never delays the events of
// another. Fails with "channel closed" once the connection's queue has closed or overflowed.
// Any thread. A byte list the event keeps as bytes (terminal output) is written straight from
// them.
using EventCallback = std::function<common::Status(common::json::Event event)>;

// "runtime": the agent runtime.
class RuntimePort {
 public:
  virtual ~RuntimePort() = default;
  // Awaited on the connection's task before run() with the same call and callback; a failure
  // is the request's answer and run() is not called. What waits for the user (the Node.js
  // download question of "boot") happens here, so that no pool thread waits for it. The base
  // has nothing to prepare.
  virtual Task<common::Status> prepare(const RuntimeCall& call, EventCallback callback,
                                       Flag alive) const {
    (void)call, (void)callback, (void)alive;
    co_return common::Status{};
  }
  // Blocking: the call's action with its data (whose "session" is the runtime session key)
  // and, when `callback` is set, its events. The teardown calls it with "close",
  // {"session": key} and an empty callback. A written answer is placed into the reply frame as
  // it is.
  virtual common::Result<common::json::Answer> run(const RuntimeCall& call, EventCallback callback,
                                                   Flag alive) const {
    (void)call, (void)callback, (void)alive;
    return not_provided("runtime");
  }
};

// "agent_workspace_*": the agent workspaces. info() runs on the connection's task; browse(),
// create() and select() are blocking.
class AgentWorkspacePort {
 public:
  virtual ~AgentWorkspacePort() = default;
  virtual common::Result<Json> info(const agent_workspace::InfoRequest& request) const {
    (void)request;
    return not_provided("agent_workspace_info");
  }
  virtual common::Result<Json> browse(const agent_workspace::BrowseRequest& request) const {
    (void)request;
    return not_provided("agent_workspace_browse");
  }
  // Runs inside the directory-access scope `scope_id`, which the bridge registered with its
  // connection's liveness; the module's registration finds it and fails when it was cancelled
  // meanwhile.
  virtual common::Result<Json> create(const agent_workspace::CreateRequest& request,
                                      const std::string& scope_id) const {
    (void)request, (void)scope_id;
    return not_provided("agent_workspace_create");
  }
  virtual common::Result<Json> select(const agent_workspace::SelectRequest& request) const {
    (void)request;
    return not_provided("agent_workspace_select");
  }
};

// "project_directory_info", "project_directory_change": the projects root, as the IPC
// commands of those names answer. A change the user cancelled answers null.
class ProjectsPort {
 public:
  virtual ~ProjectsPort() = default;
  virtual Task<common::Result<Json>> directory_info() const {
    co_return not_provided("project_directory_info");
  }
  virtual Task<common::Result<Json>> change_directory() const {
    co_return not_provided("project_directory_change");
  }
};

// "local_environment_open": the local environment's action "open".
class EnvironmentPort {
 public:
  virtual ~EnvironmentPort() = default;
  virtual Task<common::Result<Json>> open() const { co_return not_provided("local_environment_open"); }
};

// "mcp_discover_tools", "mcp_call_tool": the MCP clients. The runs stop what they started (the
// local server's whole process tree, or the remote exchange) when the awaiting task is
// cancelled.
class McpPort {
 public:
  virtual ~McpPort() = default;
  virtual Task<common::Result<Json>> discover_tools(mcp::LocalConfig config) const {
    (void)config;
    co_return not_provided("mcp_discover_tools");
  }
  virtual Task<common::Result<Json>> call_local(mcp::LocalConfig config, mcp::ToolCall call) const {
    (void)config, (void)call;
    co_return not_provided("mcp_call_tool");
  }
  virtual Task<common::Result<Json>> call_remote(mcp_remote::RemoteConfig remote,
                                                 mcp::ToolCall call) const {
    (void)remote, (void)call;
    co_return not_provided("mcp_call_tool");
  }
};

// "browser", "chrome_open_debugging": browser control.
class BrowserPort {
 public:
  virtual ~BrowserPort() = default;
  // Action::tools or Action::call for the owner key "<connection id>:<agent session>" with the
  // request's "data": finds the owner's session slot (a "tools" creates it; a "call" without
  // one fails with "浏览器工具尚未初始化，请重新发送任务") and, after an error or when the
  // awaiting task is cancelled (the bridge's time limit), removes the slot if it is still the
  // owner's.
  virtual Task<common::Result<Json>> dispatch(std::string owner, browser::Action action,
                                              Json data) const {
    (void)owner, (void)action, (void)data;
    co_return not_provided("browser");
  }
  virtual Task<common::Result<Json>> stop(std::string owner) const {
    (void)owner;
    co_return not_provided("browser");
  }
  // The teardown of a connection: ends every session it owns. The base has none.
  virtual Task<void> stop_connection(std::string connection_id) const {
    (void)connection_id;
    co_return;
  }
  // Blocking: copies the debugging page address and opens the browser.
  virtual common::Result<Json> open_debugging() const { return not_provided("chrome_open_debugging"); }
};

// "skill_prepare", "skill_remove": skill uploads. register_transfer() and cancel() are called
// by the connection's reader; prepare() and remove() are blocking; the permit is the
// process-wide extraction slot, held until the returned pointer is released.
class SkillsPort {
 public:
  virtual ~SkillsPort() = default;
  // A "probe" step's upload, registered with its transfer's cancel flag as the frame arrives.
  virtual common::Status register_transfer(const std::string& owner, const skills::Step& step,
                                           Flag cancel) const {
    (void)owner, (void)step, (void)cancel;
    return not_provided("skill_prepare");
  }
  // Cancels the uploads of `skill_id`.
  virtual common::Status cancel(const std::string& skill_id) const {
    (void)skill_id;
    return not_provided("skill_remove");
  }
  // The teardown of a connection: its uploads and their folders. The base has none.
  virtual void stop_connection(const std::string& owner) const { (void)owner; }
  // The base has no slot to wait for: an empty permit at once.
  virtual Task<common::Result<std::shared_ptr<void>>> extraction_permit(Flag alive,
                                                                        Flag cancelled) const {
    (void)alive, (void)cancelled;
    co_return std::shared_ptr<void>();
  }
  virtual common::Result<Json> prepare(const std::string& owner, const skills::Step& step,
                                       Flag cancel, Flag alive,
                                       std::shared_ptr<void> permit) const {
    (void)owner, (void)step, (void)cancel, (void)alive, (void)permit;
    return not_provided("skill_prepare");
  }
  virtual common::Result<Json> remove(const std::string& skill_id,
                                      std::shared_ptr<void> permit) const {
    (void)skill_id, (void)permit;
    return not_provided("skill_remove");
  }
};

// The ports of one bridge, shared by all its connections. A port left as it is answers
// kNotProvided.
struct Ports {
  // The process-wide directory-access scopes. Null: cancellations do nothing and
  // "agent_workspace_create" answers kNotProvided.
  paths::directory_access::DirectoryAccessState* access = nullptr;
  std::shared_ptr<const RuntimePort> runtime = std::make_shared<RuntimePort>();
  std::shared_ptr<const AgentWorkspacePort> agent_workspace = std::make_shared<AgentWorkspacePort>();
  std::shared_ptr<const ProjectsPort> projects = std::make_shared<ProjectsPort>();
  std::shared_ptr<const EnvironmentPort> environment = std::make_shared<EnvironmentPort>();
  std::shared_ptr<const McpPort> mcp = std::make_shared<McpPort>();
  std::shared_ptr<const BrowserPort> browser = std::make_shared<BrowserPort>();
  std::shared_ptr<const SkillsPort> skills = std::make_shared<SkillsPort>();
};

}  // namespace bridge

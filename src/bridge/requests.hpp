// The typed requests of the bridge's WebSocket methods: each method's "params" is read once,
// by the connection's reader when the frame arrives, into the struct of its method; the
// handlers and the ports take these structs, never the raw value.
//
// Reading never fails as such: a parameter the method needs but the frame lacks is kept as
// the method's error text, which the method answers where it always has (some only after a
// step of their own, such as registering a scope). What belongs to another module is read by
// that module's reader into its own records (agent workspace requests, MCP configurations and
// tool calls, the browser request with its Action, the skill step); only the runtime's "data"
// is carried as it came, for the runtime's port to read.
//
// A new method's request is a struct here, its place in Params and its specialisation of
// read<P>; the method's table entry names the struct (bridge/methods.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "agent_workspace/records.hpp"
#include "browser/request.hpp"
#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp_remote/remote.hpp"
#include "skills/step.hpp"

namespace bridge {

using Json = boost::json::value;

namespace requests {

inline constexpr std::string_view kBadRuntime = "运行参数无效";
inline constexpr std::string_view kBadSkillId = "技能编号无效";

// Methods without parameters.
struct None {};

// "runtime": {"action", "data": {"session", ...}}.
struct Runtime {
  std::string action;                  // "" when absent or not a string
  std::optional<std::string> session;  // data.session when a string
  Json data;                           // null when absent
  // A client session of 1 to 128 bytes and an action other than "reset"; the request fails
  // with kBadRuntime otherwise.
  bool valid = false;
};

// "directory_access_cancel": {"requestId"}, kept only when it is a UUID.
struct DirectoryAccessCancel {
  std::optional<std::string> request_id;
};

// "mcp_cancel": {"callId"}.
struct McpCancel {
  std::optional<std::string> call_id;
};

// "agent_workspace_*": the agent workspace module's requests and its readers' errors.
struct WorkspaceInfo {
  common::Result<agent_workspace::InfoRequest> request;
};

struct WorkspaceBrowse {
  agent_workspace::BrowseRequest request;
};

struct WorkspaceCreate {
  common::Result<agent_workspace::CreateRequest> request;
};

struct WorkspaceSelect {
  common::Result<agent_workspace::SelectRequest> request;
};

// "skill_prepare": one upload step, read by the skills module.
struct SkillPrepare {
  skills::Step step;
};

// "skill_remove": {"skill_id"}; kBadSkillId when it is no string.
struct SkillRemove {
  common::Result<std::string> skill_id;
};

// "mcp_discover_tools": {"config"}, read by the MCP reader.
struct McpDiscover {
  common::Result<mcp::LocalConfig> config;
};

// "mcp_call_tool": {"callId", "config", "call", "remote"?}; a remote call when "remote" is an
// object, whose "config" is then not read.
struct McpCall {
  std::string call_id;  // "" when absent or not a string
  common::Result<mcp::ToolCall> call;
  std::variant<common::Result<mcp::LocalConfig>, common::Result<mcp_remote::RemoteConfig>> server;
};

// "browser": the browser module's request.
struct Browser {
  browser::Request request;
  // The agent session's stop epoch, stamped by the reader when it queues the request.
  std::uint64_t epoch = 0;
};

// A request of any of the types above, as its method's reader made it; the handlers of the
// same table entry take it back out as that type.
using Params = std::variant<None, Runtime, DirectoryAccessCancel, McpCancel, WorkspaceInfo,
                            WorkspaceBrowse, WorkspaceCreate, WorkspaceSelect, SkillPrepare,
                            SkillRemove, McpDiscover, McpCall, Browser>;

// The readers, one per request type. `params` is the frame's "params" (null when absent),
// whose members the request takes over; a value that is no object reads as an object without
// members.
template <class P>
P read(Json params);

template <> None read<None>(Json);
template <> Runtime read<Runtime>(Json params);
template <> DirectoryAccessCancel read<DirectoryAccessCancel>(Json params);
template <> McpCancel read<McpCancel>(Json params);
template <> WorkspaceInfo read<WorkspaceInfo>(Json params);
template <> WorkspaceBrowse read<WorkspaceBrowse>(Json params);
template <> WorkspaceCreate read<WorkspaceCreate>(Json params);
template <> WorkspaceSelect read<WorkspaceSelect>(Json params);
template <> SkillPrepare read<SkillPrepare>(Json params);
template <> SkillRemove read<SkillRemove>(Json params);
template <> McpDiscover read<McpDiscover>(Json params);
template <> McpCall read<McpCall>(Json params);
template <> Browser read<Browser>(Json params);

}  // namespace requests
}  // namespace bridge

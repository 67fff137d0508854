// The typed requests of the bridge's WebSocket methods: each method's "params" is read once,
// by the connection's reader when the frame arrives, into the struct of its method; the
// handlers and the seams take these structs, never the raw value.
//
// Reading never fails as such: a parameter the method needs but the frame lacks is kept as
// the method's error text, which the method answers where it always has (some only after a
// step of their own, such as registering a scope or finding a seam missing). Values that
// belong to another module (the runtime's "data", MCP configurations and tool calls, browser
// data, skill upload steps) are carried as they came and read by that module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace bridge {

using Json = boost::json::value;

// A "runtime" request as the runtime seams get it.
struct RuntimeCall {
  std::string action;
  // The runtime session key "<connection id>:<client session>".
  std::string key;
  // The request's "data" with its "session" replaced by `key`.
  Json data;
};

namespace requests {

inline constexpr std::string_view kBadRuntime = "运行参数无效";
inline constexpr std::string_view kNoWorkspaceSession = "缺少 Agent 会话编号";
inline constexpr std::string_view kNoWorkspaceTarget = "缺少目录路径或文件夹名称";
inline constexpr std::string_view kNoWorkspaceSelection = "缺少 Agent 会话编号或工作目录";
inline constexpr std::string_view kBadAgentSession = "Agent 会话编号无效";
inline constexpr std::string_view kBadSkillId = "技能编号无效";
inline constexpr std::string_view kNoBrowserAction = "缺少浏览器操作";
inline constexpr std::string_view kUnknownBrowserAction = "未知的浏览器操作";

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

// "agent_workspace_info": {"session"}; kNoWorkspaceSession when it is no string.
struct WorkspaceInfo {
  common::Result<std::string> session;
};

// "agent_workspace_browse": {"path"?, "showHidden"?}; showHidden is true only as the boolean.
struct WorkspaceBrowse {
  std::optional<std::string> path;
  bool show_hidden = false;
};

// "agent_workspace_create": {"path", "name"}; kNoWorkspaceTarget when either is no string.
struct WorkspaceCreate {
  struct Target {
    std::string path;
    std::string name;
  };
  common::Result<Target> target;
};

// "agent_workspace_select": {"session", "directory"}; kNoWorkspaceSelection when either is
// no string, kBadAgentSession when the session is empty or longer than 256 bytes.
struct WorkspaceSelect {
  struct Target {
    std::string session;
    std::string directory;
  };
  common::Result<Target> target;
};

// "skill_prepare": {"transfer", "action", ...}; the whole value is the skills module's step.
struct SkillPrepare {
  std::optional<std::string> transfer;
  std::string action;  // "" when absent or not a string
  Json params;
};

// "skill_remove": {"skill_id"}; kBadSkillId when it is no string.
struct SkillRemove {
  common::Result<std::string> skill_id;
};

// "mcp_discover_tools": {"config"}.
struct McpDiscover {
  Json config;  // null when absent
};

// "mcp_call_tool": {"callId", "config", "call", "remote"?}; a remote call when "remote" is an
// object.
struct McpCall {
  std::string call_id;  // "" when absent or not a string
  Json config;
  Json call;
  Json remote;
};

// "browser": {"action", "data": {"session", ...}}.
struct Browser {
  std::optional<std::string> action;
  std::string session;  // data.session, "" when absent or not a string
  // data.session when it is a string of 1 to 256 bytes, else kBadAgentSession.
  common::Result<std::string> agent_session;
  Json data;  // null when absent
  // The agent session's stop epoch, stamped by the reader when it queues the request.
  std::uint64_t epoch = 0;
};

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

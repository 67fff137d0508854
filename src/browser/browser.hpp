// Browser control: the agent drives the user's browser through the DevTools tool server, an
// MCP server this host starts through npx and keeps running, one session per owner.
//
// The owner key is "<bridge connection id>:<agent session id>", the agent session id being
// the "session" text of the request's "data" (1 to 256 bytes, kept exactly as sent). An
// owner's slot is created by its first "tools"; the server is started inside it on first use,
// rooted at the request's "workspace", which must be, or lie inside, the root of a runtime
// session that the same bridge connection has open. Successful operations keep the session
// for the next request; a failed or abandoned one (the bridge's 170 s limit, a "stop", the
// connection closing) removes the slot, and the server's process tree is killed once the last
// operation holding the slot has ended.
//
// Operations of one owner run one at a time, in the order they lock the slot; owners run in
// parallel. The sessions table is held for look-ups, insertions and removals only, never
// across a wait (a plain mutex, so that an operation being torn down removes its slot while
// it unwinds).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/records.hpp"
#include "browser/request.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace browser {

// The tool server's npm package. The registry publishes 1.11.0 and 1.13.0 of it, not 1.12.0;
// 1.13.0 it is.
inline constexpr std::string_view kServerPackage = "chrome-devtools-mcp@1.13.0";

inline constexpr std::string_view kNotStarted = "浏览器工具尚未初始化，请重新发送任务";
inline constexpr std::string_view kWorkspaceUnavailable = "本地工作目录不可用";
inline constexpr std::string_view kCancelled = "浏览器操作已取消";
inline constexpr std::string_view kBadToolList = "MCP 返回的工具列表格式错误";
inline constexpr std::string_view kBadCursor = "MCP 工具分页游标重复或超过限制";
inline constexpr std::string_view kBadToolCall = "工具参数错误";
inline constexpr std::string_view kTimedOut = "Chrome DevTools 操作超时，请检查 Chrome 连接后重试";
inline constexpr std::size_t kMaxCursors = 1024;

// One owner's session, started on first use. Its lock is held for a whole operation.
struct Slot {
  explicit Slot(boost::asio::any_io_executor ex) : lock(std::move(ex)) {}
  common::runtime::AsyncMutex lock;
  std::optional<mcp::StdioSession> session;
};

// The managed state of browser control: owner key → slot. Thread-safe.
class BrowserState {
 public:
  std::shared_ptr<Slot> find(const std::string& owner) const;
  std::shared_ptr<Slot> find_or_create(const std::string& owner, boost::asio::any_io_executor ex);
  // Whether the owner's entry is this very slot.
  bool holds(const std::string& owner, const std::shared_ptr<Slot>& slot) const;
  // Removes the owner's entry if it is this very slot, and returns it.
  std::shared_ptr<Slot> remove_if_same(const std::string& owner, const std::shared_ptr<Slot>& slot);
  std::shared_ptr<Slot> remove(const std::string& owner);
  // Removes every entry whose owner key begins with `connection_id` and ":".
  std::vector<std::shared_ptr<Slot>> remove_connection(std::string_view connection_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> sessions_;
};

// Builds the server's launch for a canonical workspace folder.
using ConfigBuilder =
    std::function<common::Result<mcp::LocalConfig>(const std::filesystem::path& workspace)>;
// The canonical roots of the runtime sessions that a bridge connection has open.
using SessionRoots =
    std::function<std::vector<std::filesystem::path>(std::string_view connection_id)>;

// What browser control takes from the rest of the application.
struct Dependencies {
  std::shared_ptr<BrowserState> state;
  // The launch of the server (its Node.js, search path and registries).
  mcp::Dependencies mcp;
  // Production leaves it empty: browser::config.
  ConfigBuilder config;
  // Empty: no connection has a runtime session, so every workspace is refused.
  SessionRoots session_roots;
};

// The server's launch for `workspace`: "npx" with "-y", kServerPackage, "--autoConnect",
// "--channel=stable", "--no-usage-statistics" and "--filesystemRoot=<canonical workspace>",
// no env, the canonical workspace as working folder. Fails with the system's text when the
// path cannot be resolved and with "本地工作目录不可用" when it is not a folder. Blocks
// (file system).
common::Result<mcp::LocalConfig> config(const std::filesystem::path& workspace);

// The bridge's "browser" request of connection `connection_id` (request.hpp): the owner, then
// dispatch_owner() or stop() by its action, stop()'s answer written as {"stopped": bool}. Sets
// no time limit: the bridge races it against its own.
boost::asio::awaitable<common::Result<ServerAnswer>> dispatch(
    std::shared_ptr<const Dependencies> app, std::string connection_id, Request request);

// Action::tools or Action::call for `owner` with the request's "data". "tools" answers
// {"tools": [...]} with every page of the server's listing (each tool needs a text "name" and
// an object "inputSchema"; at most 1024 distinct cursors); "call" needs an earlier "tools" of
// the owner and a ToolData::call (else kBadToolCall), and answers the server's "tools/call"
// result unchanged. A new session is rooted at ToolData::workspace (above). Any error, and abandoning the operation, removes the owner's
// slot if it is still this one. Action::stop is stop()'s, and fails here with kUnknownAction.
boost::asio::awaitable<common::Result<ServerAnswer>> dispatch_owner(
    std::shared_ptr<const Dependencies> app, std::string owner, Action action, ToolData data);

// Removes the owner's slot, which ends its session once no operation holds it any more:
// stopped is true when the owner had one, false when there was nothing to stop.
boost::asio::awaitable<common::Result<StopAnswer>> stop(
    std::shared_ptr<const Dependencies> app, std::string owner);

// Removes every slot of a bridge connection (at its teardown).
boost::asio::awaitable<void> stop_connection(std::shared_ptr<const Dependencies> app,
                                             std::string connection_id);

// The whole listing through a session (above).
boost::asio::awaitable<common::Result<boost::json::value>> list_tools(mcp::StdioSession& session);

}  // namespace browser

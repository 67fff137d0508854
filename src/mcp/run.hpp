// One-shot runs of a local MCP server: tool discovery and single tool calls.
//
// A run starts the server, keeps the tail of its standard error, performs one exchange
// (exchange.hpp) under a time limit, kills the server's whole process tree, and returns the
// exchange's value or a failure that tells what went wrong, using what the server wrote to
// standard error:
//   - a line containing "ModuleNotFoundError:", "Cannot find module" or
//     "ERR_MODULE_NOT_FOUND" (the first such line) makes the failure
//     "MCP 依赖未安装或路径无效：<the line, at most 500
//     characters>。请检查启动命令并安装对应依赖。";
//   - other output is appended: "<error>\n本地 MCP 错误详情：<standard error, trimmed>";
//   - without output the error stays as it is.
// Launch errors are returned unchanged.
//
// Abandoning a run (cancelling the awaiting coroutine: the bridge's mcp_cancel, a closed
// connection) kills the server's tree at once; nothing of the run survives it. Runs are
// independent: each starts its own server, and any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"

namespace mcp {

inline constexpr std::string_view kTimedOut = "获取 MCP 工具超时";
inline constexpr std::chrono::seconds kDiscoveryLimit{45};
inline constexpr std::chrono::seconds kCallLimit{300};
// How long a run waits for the standard-error reader once the tree is killed: a process
// that escaped the kill and still holds the pipe would keep it open for ever.
inline constexpr std::chrono::milliseconds kStderrDrain{1000};

// Limits of a run; tests shorten them.
struct RunLimits {
  std::chrono::milliseconds discovery = kDiscoveryLimit;
  std::chrono::milliseconds call = kCallLimit;
};

// Runs the server once: without `call` it lists every tool (limit 45 s), with one it calls
// that tool (limit 300 s). The limits count from after the launch; passing one fails with
// "获取 MCP 工具超时" (decorated like any failure).
boost::asio::awaitable<common::Result<boost::json::value>> run_stdio(const Dependencies& app,
                                                                     LocalConfig config,
                                                                     std::optional<ToolCall> call,
                                                                     RunLimits limits);
// run_stdio() with the limits above. (No default argument: a braced default argument of a
// coroutine is one of the temporaries g++ 12 destroys twice inside co_await.)
boost::asio::awaitable<common::Result<boost::json::value>> run_stdio(const Dependencies& app,
                                                                     LocalConfig config,
                                                                     std::optional<ToolCall> call);

// run_stdio() without a tool call: {"config_schema", "desc", "label", "tools"}.
boost::asio::awaitable<common::Result<boost::json::value>> mcp_discover_tools(
    const Dependencies& app, LocalConfig config);

// The failure text of a run whose exchange failed with `error` while the server wrote
// `stderr_text` to standard error (rules above).
std::string decorate(std::string error, std::string_view stderr_text);

}  // namespace mcp

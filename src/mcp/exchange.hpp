// The JSON-RPC exchange with a local MCP server over its standard streams.
//
// Framing: one compact JSON object per line in both directions; the host writes a single
// line feed after each message, and reads the server's output line by line (a carriage
// return that ends a line is dropped). Lines that do not parse as one JSON value (banners,
// logs, empty lines) are skipped. Requests the server sends are answered at once with the
// error -32601 "Method not supported"; its notifications are skipped.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"

namespace mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::array<std::string_view, 4> kAcceptedVersions = {"2024-11-05", "2025-03-26",
                                                                      "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kClientName = "quorvaneai";
inline constexpr std::string_view kClientVersion = "3.7.3";

inline constexpr std::string_view kNoStdin = "MCP 标准输入不可用";
inline constexpr std::string_view kNoStdout = "MCP 标准输出不可用";
inline constexpr std::string_view kNoStderr = "MCP 标准错误不可用";
inline constexpr std::string_view kServerGone = "MCP 服务已退出或输出超过限制";
inline constexpr std::string_view kRequestFailed = "MCP 请求失败";
inline constexpr std::string_view kNoResult = "MCP 响应缺少 result";
inline constexpr std::string_view kUnsupportedVersion = "MCP 协议版本不受支持";
inline constexpr std::string_view kInvalidArguments = "Invalid MCP tool arguments";
inline constexpr std::string_view kBadToolList = "MCP 返回的工具列表格式错误";
inline constexpr std::string_view kRepeatedCursor = "MCP 工具分页游标重复";
inline constexpr std::string_view kTooManyPages = "MCP 工具分页超过限制";

// Standard-output limits of a one-shot exchange and of a session's whole life.
inline constexpr std::uint64_t kCallOutputLimit = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kListOutputLimit = std::uint64_t{16} << 20;
// Pages of a tool listing: ids 2 to 1025.
inline constexpr std::uint64_t kMaxPages = 1024;

// The params of "initialize": the capabilities, the client information and the version.
boost::json::object initialize_params();

// The "protocolVersion" of an initialize result is one of kAcceptedVersions.
bool accepted_version(const boost::json::value& initialize_result);

// Whether `call` can be sent: a name that is not empty after trimming, object arguments.
bool callable(const ToolCall& call);

// The error text of a JSON-RPC answer that carries "error": its "message" when that is a
// string (even an empty one), else kRequestFailed. Shared with the remote client.
std::string error_text(const boost::json::value& error);

// Writes one message and a line feed. Fails with the writer's or the pipe's text.
boost::asio::awaitable<common::Status> send(Input& input, const boost::json::value& message);

// Reads until the answer to request `id` and returns its "result"; answers server requests
// on `input` meanwhile. Fails with kServerGone at the end of the output, with the reader's
// text, with the text of a failed answer write, with error_text() of an "error" answer, or
// with kNoResult.
boost::asio::awaitable<common::Result<boost::json::value>> response(LineReader& output,
                                                                    Input& input, std::uint64_t id);

// The one-shot exchange on a started server: initialize (id 1), the initialized
// notification, then the tool call (id 2) when `call` is given, else every page of
// "tools/list" (ids 2 to 1025). Returns the call's "result" unchanged, or the discovery
// result {"config_schema", "desc", "label", "tools"} (each null when the initialize result
// lacks it). Takes the server's standard input and output (kNoStdin, kNoStdout when one was
// already taken) and closes standard input when it returns; standard output is limited to
// kCallOutputLimit with a call and kListOutputLimit without. Sets no time limit.
boost::asio::awaitable<common::Result<boost::json::value>> exchange(Server& server,
                                                                    std::optional<ToolCall> call);

}  // namespace mcp

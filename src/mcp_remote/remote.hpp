// Tool calls on remote MCP servers: JSON-RPC 2.0 messages posted over HTTP(S), answered with a
// JSON body, a batch array or an event stream.
//
// One call is one self-contained exchange with its own HTTP client: POST initialize, POST the
// initialized notification, POST tools/call, then DELETE the server's session when it issued
// one. Nothing is reused between calls.
//
// Request headers (each insertion replaces an earlier one of the same name; names are sent in
// lower case): accept "application/json, text/event-stream", content-type
// "application/json"; for auth_type "auth" an authorization of "Bearer <key>" (the key as it
// is when it already begins with "bearer ", in any case); for auth_type "headers" the custom
// headers; with a session id, mcp-session-id and mcp-protocol-version "2025-06-18", which
// replace custom headers of those names. Custom headers may not name a framing header
// (content-length, transfer-encoding, host, connection, upgrade, te, trailer, keep-alive).
//
// Answers are read whole, up to 128 MiB, decoded with the charset of their Content-Type
// (a byte-order mark decides over the label; UTF-8, UTF-16 and the Latin-1 family are known,
// anything else reads as UTF-8; malformed sequences become U+FFFD).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "mcp/config.hpp"
#include "sys/http.hpp"

namespace mcp_remote {

inline constexpr std::string_view kInvalidUrl = "远程 MCP 地址无效";
inline constexpr std::string_view kNotHttp = "远程 MCP 地址必须使用 HTTP 或 HTTPS";
inline constexpr std::string_view kTimedOut = "远程 MCP 调用超时";
inline constexpr std::string_view kMissingKey = "缺少远程 MCP 访问凭证";
inline constexpr std::string_view kBadKey = "访问凭证格式无效";
inline constexpr std::string_view kBadHeaderName = "请求头名称无效: ";
inline constexpr std::string_view kBadHeaderValue = "请求头内容无效";
inline constexpr std::string_view kBadSession = "MCP 会话编号无效";
inline constexpr std::string_view kRequestFailed = "远程 MCP 请求失败: ";
inline constexpr std::string_view kReadFailed = "读取远程 MCP 响应失败: ";
inline constexpr std::string_view kHttpStatus = "远程 MCP 返回 HTTP ";
inline constexpr std::string_view kNoMatch = "MCP 响应缺少结果";

// Bytes of an answer body read at most.
inline constexpr std::uint64_t kBodyLimit = std::uint64_t{128} << 20;

struct RemoteConfig {
  // The endpoint; every request of a call goes to it unchanged.
  std::string url;
  // "auth": send auth_key as a bearer credential; "headers": send custom_headers; anything
  // else (compared exactly) or none: no credentials.
  std::optional<std::string> auth_type;
  std::optional<std::string> auth_key;
  std::optional<std::vector<std::pair<std::string, std::string>>> custom_headers;
};

// Reads a RemoteConfig: an object by key ("url" required; null for the others means absent;
// other keys skipped) or an array of the four values in field order, with the wording of
// mcp/config.hpp ("missing field `url`", "invalid type: ...", "invalid length ...",
// "... expected struct RemoteConfig").
common::Result<RemoteConfig> read_remote_config(const boost::json::value& value);

// The request headers for `config`, with the session headers when `session` is given.
common::Result<sys::http::Headers> headers(const RemoteConfig& config,
                                           const std::optional<std::string>& session);

struct Answer {
  // The first mcp-session-id header when its bytes are all visible ASCII or tabs.
  std::optional<std::string> session;
  std::string body;
};

// One POST of `body` (JSON text). Fails with the headers' text, "远程 MCP 请求失败: <reason>"
// when nothing or no head came back, "读取远程 MCP 响应失败: <reason>" when the body could
// not be read (beyond 128 MiB included), or "远程 MCP 返回 HTTP <status>: <the first 300
// characters of the body>" for a status outside 200 to 299. Blocks.
common::Result<Answer> post(const sys::http::Client& client, const RemoteConfig& config,
                            const std::string& body, const std::optional<std::string>& session);

// The "result" of the answer to request `id` in a body: a JSON value (a single message or a
// batch array), else the "data:" lines of an event stream, each read on its own. The first
// message whose "id" is the non-negative integer `id` and that has no "method" counts; its
// "error" fails with the error's message (or "MCP 请求失败"), a message without "result"
// with "MCP 响应缺少 result", and no such message with "MCP 响应缺少结果".
common::Result<boost::json::value> parse(std::string_view body, std::uint64_t id);

// The body text of an answer: `bytes` decoded by the charset of `content_type` (see above).
std::string decode_body(std::string_view bytes, std::string_view content_type);

// The message sequence of one call (see above) with `client`. An error in the first three
// steps ends it at once; after the call the DELETE is sent when a session id was issued and
// the client's cancellation flag is not set. Blocks.
common::Result<boost::json::value> exchange(const sys::http::Client& client,
                                            const RemoteConfig& config, const mcp::ToolCall& call);

// The limits of run(); tests shorten them.
struct RunLimits {
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
};

// Checks the URL ("远程 MCP 地址无效", "远程 MCP 地址必须使用 HTTP 或 HTTPS") and the call
// ("Invalid MCP tool arguments") before any request, then runs exchange() with a client that
// connects within 15 s and follows no redirect, for at most 300 s in all ("远程 MCP 调用超时").
// The exchange runs on one of a bounded set of threads shared by every remote call; a call
// finding them all busy waits for one within its time limit, and fails with
// "无法启动后台线程：<system error>" when none runs and none can be started. Cancelling the awaiting coroutine, like the time limit, stops the
// request in flight at once and sends no further request (no DELETE).
boost::asio::awaitable<common::Result<boost::json::value>> run(RemoteConfig config,
                                                               mcp::ToolCall call,
                                                               RunLimits limits);
// run() with the limits above. (No default argument: a braced default argument of a
// coroutine is one of the temporaries g++ 12 destroys twice inside co_await.)
boost::asio::awaitable<common::Result<boost::json::value>> run(RemoteConfig config,
                                                               mcp::ToolCall call);

}  // namespace mcp_remote

// The model-API relay's fixed parts: its configuration, its routes, the headers it forwards
// and removes, and the error bodies of the whole HTTP side in the dialect of the request path.
//
// Everything here is a pure function; the forwarding itself lives with the HTTP server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace bridge::http {

inline constexpr std::string_view kUpstreamVariable = "QVX_API_UPSTREAM_URL";
// The hosted service's API base, used when QVX_API_UPSTREAM_URL is not set.
inline constexpr std::string_view kDefaultUpstream = "https://tessaly.ai/api";

inline constexpr std::string_view kUpstreamConfigError = "API 云端地址配置错误";
inline constexpr std::string_view kClientInitError = "API 网络服务初始化失败";

// Largest request body the relay collects (128 MiB).
inline constexpr std::uint64_t kBodyLimit = 134217728;
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kReadTimeout{300};

// At least one of these must carry a non-empty value; checked in this order.
inline constexpr std::string_view kApiKeyHeaders[] = {"authorization", "x-api-key",
                                                      "x-goog-api-key"};
// The only request headers that reach the hosted service, in this order.
inline constexpr std::string_view kForwardedHeaders[] = {
    "authorization", "x-api-key",      "x-goog-api-key", "content-type",
    "accept",        "anthropic-version", "anthropic-beta", "openai-beta",
    "user-agent",    "x-client-request-id"};
// Removed from every relayed answer, after the headers that its "connection" header names.
inline constexpr std::string_view kHopHeaders[] = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};
inline constexpr std::string_view kStrippedHeaders[] = {"location", "set-cookie",
                                                        "content-length"};

// CORS headers put on every answer under "/api/".
inline constexpr std::string_view kCorsAllowMethods = "GET, POST, OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "Authorization, Content-Type, x-api-key, x-goog-api-key, anthropic-version, anthropic-beta, "
    "openai-beta, x-client-request-id";
inline constexpr std::string_view kCorsExposeHeaders = "x-request-id, content-type";

// A parsed upstream API base. `path` has every trailing "/" removed (it may be empty).
struct UpstreamBase {
  bool tls = false;
  std::string host;       // as written in the URL (IPv6 with brackets)
  std::string connect_host;  // for name resolution (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string host_header;  // host, plus ":port" when the URL gave one
  std::string path;
};

// Looks up the addresses (numeric text) of `host` and calls `done` once, on any thread. The
// relay stops waiting when its connect limit passes; a late `done` is then ignored.
using UpstreamLookup = std::function<void(
    const std::string& host,
    std::function<void(common::Result<std::vector<std::string>>)> done)>;

// Parses an API base. Fails with kUpstreamConfigError unless it is an absolute http or https
// URL with a host and without user name, password, query (even an empty one) or fragment.
common::Result<UpstreamBase> parse_upstream(std::string_view url);

// parse_upstream of QVX_API_UPSTREAM_URL (untrimmed; an empty value counts as set), or of
// kDefaultUpstream when the variable is not set.
common::Result<UpstreamBase> configured_upstream();

enum class Route { kMessages, kChatCompletions, kResponses, kGenerateContent, kModels };

// Matches a method and request path (without query) against the relay routes.
std::optional<Route> match_route(std::string_view method, std::string_view path);

// The request target to send upstream for `path` (which begins with "/api/") and the raw
// query (nullopt when the request had no "?").
std::string upstream_target(const UpstreamBase& base, std::string_view path,
                            std::optional<std::string_view> query);

// The JSON error body for a request path: the Gemini dialect under "/api/v1beta/", the
// Anthropic dialect for exactly "/api/v1/messages", the OpenAI dialect otherwise.
std::string protocol_error_body(std::string_view path, unsigned status, std::string_view code,
                                std::string_view message);

// The standard reason phrase of `status`, or "ERROR" when it has none.
std::string_view reason_phrase(unsigned status);

// Splits a request target into its path ("/" when empty) and its raw query (nullopt when
// there is no "?"). Absolute-form targets are reduced to their path and query.
struct Target {
  std::string path;
  std::optional<std::string> query;
};
Target split_target(std::string_view target);

}  // namespace bridge::http

/*
 * Holds the relay's decisions that need no connection: where the upstream is, which requests are
 * relayed, what target they get there and how errors read. The upstream URL is checked and split
 * once into an UpstreamBase, whose path upstream_target later puts before the request's own. A raw
 * request target goes through split_target first, since routes and error dialects are chosen by
 * the path without its query.
 */
#include "bridge/relay/relay.hpp"

#include <cstdlib>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/json.hpp"
#include "common/url.hpp"

namespace bridge::http {
namespace {

// For "/api/v1beta/models/m1:generateContent" the rest is "m1:generateContent", which splits into
// the model "m1" and the verb. The split is at the last colon, so a model name may itself hold
// colons, but no slash and not be empty.
bool gemini_route(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1beta/models/";
  if (!path.starts_with(kPrefix)) return false;
  const auto rest = path.substr(kPrefix.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto model = rest.substr(0, colon);
  const auto verb = rest.substr(colon + 1);
  if (model.empty() || model.find('/') != std::string_view::npos) return false;
  return verb == "generateContent" || verb == "streamGenerateContent";
}

}  // namespace

common::Result<UpstreamBase> parse_upstream(std::string_view url) {
  // Read like the address bar reads it: the host comes out lower-cased and internationalised,
  // the default port dropped and the path percent-encoded.
  auto parsed = common::url::parse(url);
  if (!parsed) return common::fail(std::string(kUpstreamConfigError));
  const boost::urls::url& u = *parsed;
  const std::string scheme(u.scheme());
  // UpstreamBase has no place for a user name, query or fragment, so a URL with one is refused
  // rather than silently cut.
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty() ||
      u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return common::fail(std::string(kUpstreamConfigError));
  }
  UpstreamBase base;
  base.tls = scheme == "https";
  base.host = std::string(u.encoded_host());
  base.connect_host = base.host;
  // The brackets belong to the URL syntax only; an address parser or resolver wants the bare IPv6
  // text.
  if (base.connect_host.size() >= 2 && base.connect_host.front() == '[') {
    base.connect_host = base.connect_host.substr(1, base.connect_host.size() - 2);
  }
  base.host_header = base.host;
  if (u.has_port() && !u.port().empty()) {
    const auto number = u.port_number();
    // Boost.URL also gives 0 for a number that does not fit a port.
    if (number == 0) return common::fail(std::string(kUpstreamConfigError));
    base.port = number;
    base.host_header += ":" + std::string(u.port());
  } else {
    base.port = base.tls ? 443 : 80;
  }
  // upstream_target adds its own "/" after this path, so trailing ones would double it. A path of
  // "/" becomes empty.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  base.path = std::move(path);
  return base;
}

common::Result<UpstreamBase> configured_upstream() {
  const char* value = std::getenv(std::string(kUpstreamVariable).c_str());
  return parse_upstream(value != nullptr ? std::string_view(value) : kDefaultUpstream);
}

// Paths and methods are compared exactly, with case: "/api/v1/models/" with its trailing slash
// matches nothing.
std::optional<Route> match_route(std::string_view method, std::string_view path) {
  if (method == "POST") {
    if (path == "/api/v1/messages") return Route::kMessages;
    if (path == "/api/v1/chat/completions") return Route::kChatCompletions;
    if (path == "/api/v1/responses") return Route::kResponses;
    if (gemini_route(path)) return Route::kGenerateContent;
  } else if (method == "GET" && path == "/api/v1/models") {
    return Route::kModels;
  }
  return std::nullopt;
}

// With the base path "/api", "/api/v1/models" becomes "/api/v1/models"; with an empty one it
// becomes "/v1/models". An empty query still leaves its "?" at the end.
std::string upstream_target(const UpstreamBase& base, std::string_view path,
                            std::optional<std::string_view> query) {
  constexpr std::string_view kApi = "/api/";
  const auto rest = path.starts_with(kApi) ? path.substr(kApi.size()) : path;
  std::string target = base.path + "/" + std::string(rest);
  if (query) {
    target += "?";
    target += *query;
  }
  return target;
}

// Each dialect uses only some of the arguments: the status number appears only under
// "/api/v1beta/", together with its reason phrase, and `code` only in the last branch.
std::string protocol_error_body(std::string_view path, unsigned status, std::string_view code,
                                std::string_view message) {
  boost::json::object error;
  boost::json::object body;
  if (path.size() >= 12 && path.starts_with("/api/v1beta/")) {
    error["code"] = status;
    error["message"] = message;
    error["status"] = reason_phrase(status);
  } else if (path == "/api/v1/messages") {
    error["message"] = message;
    error["type"] = "invalid_request_error";
    body["type"] = "error";
  } else {
    error["code"] = code;
    error["message"] = message;
    error["param"] = nullptr;
    error["type"] = "invalid_request_error";
  }
  body["error"] = std::move(error);
  return common::json::write(body);
}

// The views point at string literals and stay valid for the whole run. These texts also end up in
// error bodies through protocol_error_body, so a change here shows there.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "ERROR";
  }
}

Target split_target(std::string_view target) {
  Target out;
  // Anything that does not begin with "/" is tried as an absolute URI. A failed parse is not
  // reported: "*" comes out as the path "/" without a query.
  if (!target.starts_with("/")) {
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (parsed) {
      out.path = parsed->encoded_path();
      if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
    }
    if (out.path.empty()) out.path = "/";
    return out;
  }
  // Only the first "?" splits: "/a?b?c" gives "/a" and "b?c". "/a?" gives an empty query, which is
  // not the same as nullopt.
  const auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace bridge::http

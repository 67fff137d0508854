// The relay's header rules: which requests it takes, which of their headers reach the
// upstream, which of the upstream's reach the client and which the relay adds. The heads are
// written as text straight from the parsed fields, into strings the caller keeps from one
// request to the next (no field set is built per request).
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bridge/relay/relay.hpp"

namespace bridge::detail {

namespace bhttp = boost::beast::http;

// Calls `add(name, value)` for each CORS header of answers under "/api/", in their order;
// `origin` is the request's first Origin. The names are written as the front door's table
// spells them, in lower case (a client such as Node.js's HTTP client then has none to fold).
template <class Add>
void cors_headers(const std::optional<std::string>& origin, Add&& add) {
  if (origin) {
    add(std::string_view("access-control-allow-origin"), std::string_view(*origin));
    add(std::string_view("vary"), std::string_view("Origin"));
  }
  add(std::string_view("access-control-allow-methods"), http::kCorsAllowMethods);
  add(std::string_view("access-control-allow-headers"), http::kCorsAllowHeaders);
  add(std::string_view("access-control-expose-headers"), http::kCorsExposeHeaders);
  add(std::string_view("access-control-allow-private-network"), std::string_view("true"));
}

// Whether `req` carries a non-empty value in one of http::kApiKeyHeaders (the first field of
// each name counts).
bool has_api_key(const bhttp::request<bhttp::string_body>& req);

// Whether `name` is one of the names that the value of a "connection" field lists: the
// comma-separated tokens, trimmed of blanks, compared without regard to case. A value with
// anything but visible ASCII, blanks and tabs lists nothing.
bool listed_by_connection(std::string_view name, std::string_view value);

// Replaces `out` with the head of the request sent upstream for `req`: its method, `target`,
// HTTP/1.1, the Host `host`, only the forwarded headers (http::kForwardedHeaders: the first
// field of each name, in the list's order) and the body's length (left out for a GET without
// a body).
void write_request_head(std::string& out, const bhttp::request<bhttp::string_body>& req,
                        const std::string& target, const std::string& host);

// Replaces `out` with the head of the answer relayed in HTTP version `version` (10 or 11) for
// the upstream answer head `up`, straight from the upstream's fields: in their order, without
// the fields that its first "connection" field names, the hop-by-hop and the stripped ones
// (http::kHopHeaders, http::kStrippedHeaders), and those set here; then "cache-control:
// no-store", the CORS headers of `origin`, "transfer-encoding: chunked" when `chunked`, and the
// connection's fate (`keep`) where the version does not imply it. The relay's own names are in
// lower case.
void write_answer_head(std::string& out, const bhttp::response_header<>& up, unsigned version,
                       bool chunked, bool keep, const std::optional<std::string>& origin);

}  // namespace bridge::detail

/*
 * Decides by name which HTTP header fields may pass, and writes message heads as plain text. Both
 * writers clear the caller's string, put down a start line, add their fields and end with the
 * blank line, so that a body can follow at once. They filter in opposite ways: towards the
 * upstream only listed names go, so an unknown client header is left out; towards the client an
 * unknown upstream header passes unless a rule excludes it.
 */
#include "bridge/relay/headers.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace bridge::detail {
namespace {

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [name](std::string_view n) { return iequals(name, n); });
}

}  // namespace

bool has_api_key(const bhttp::request<bhttp::string_body>& req) {
  for (auto name : http::kApiKeyHeaders) {
    auto it = req.find(name);
    // An empty field does not end the search: with an empty authorization and a filled x-api-key,
    // the second name decides.
    if (it != req.end() && !it->value().empty()) return true;
  }
  return false;
}

bool listed_by_connection(std::string_view name, std::string_view value) {
  const bool ascii = std::all_of(value.begin(), value.end(), [](char c) {
    // A plain char may be negative for bytes above 127, so the range is checked on the unsigned
    // value.
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
  if (!ascii) return false;
  std::size_t start = 0;
  // For "close, X-Foo" (12 characters) the first part ends at the comma at 5, the second is
  // trimmed to "X-Foo", and start becomes 13, which ends the loop. After a trailing comma start
  // equals the size, where substr still gives an empty part.
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    auto part = value.substr(start, comma - start);
    const auto first = part.find_first_not_of(" \t");
    const auto last = part.find_last_not_of(" \t");
    part = first == std::string_view::npos ? std::string_view()
                                            : part.substr(first, last - first + 1);
    const bool token = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    if (token && iequals(part, name)) return true;
    start = comma + 1;
  }
  return false;
}

void write_answer_head(std::string& out, const bhttp::response_header<>& up, unsigned version,
                       bool chunked, bool keep, const std::optional<std::string>& origin) {
  const unsigned status = up.result_int();
  out.clear();
  out += "HTTP/";
  // Version 11 is written as 1.1 and version 10 as 1.0.
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  const auto connection = up.find(bhttp::field::connection);
  const bool has_connection = connection != up.end();
  const std::string_view listed =
      has_connection ? std::string_view(connection->value()) : std::string_view();
  constexpr std::string_view cache_control = "cache-control";
  for (const auto& field : up) {
    const auto name = field.name_string();
    if (named_in(name, http::kHopHeaders) || named_in(name, http::kStrippedHeaders) ||
        iequals(name, cache_control) || (has_connection && listed_by_connection(name, listed))) {
      continue;
    }
    bool set_here = false;
    // The names come from cors_headers itself, so those dropped here match those added below.
    // Without an origin it gives no vary or access-control-allow-origin, and the upstream's own
    // may then pass.
    cors_headers(origin, [&](std::string_view cors, std::string_view) {
      set_here = set_here || iequals(name, cors);
    });
    if (!set_here) append_field(out, name, field.value());
  }
  append_field(out, cache_control, "no-store");
  cors_headers(origin, [&out](std::string_view name, std::string_view value) {
    append_field(out, name, value);
  });
  if (chunked) append_field(out, "transfer-encoding", "chunked");
  constexpr std::string_view connection_name = "connection";
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so only a departure from
  // that is written.
  if (version >= 11 && !keep) append_field(out, connection_name, "close");
  if (version < 11 && keep) append_field(out, connection_name, "keep-alive");
  out += "\r\n";
}

void write_request_head(std::string& out, const bhttp::request<bhttp::string_body>& req,
                        const std::string& target, const std::string& host) {
  out.clear();
  out += req.method_string();
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  append_field(out, bhttp::to_string(bhttp::field::host), host);
  for (auto name : http::kForwardedHeaders) {
    auto it = req.find(name);
    if (it != req.end()) append_field(out, name, it->value());
  }
  // A POST with an empty body still sends a length of 0.
  if (req.method() != bhttp::verb::get || !req.body().empty()) {
    append_field(out, bhttp::to_string(bhttp::field::content_length),
                 std::to_string(req.body().size()));
  }
  out += "\r\n";
}

}  // namespace bridge::detail

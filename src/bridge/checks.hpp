// Who may talk to the bridge: the Host check of every request and the Origin check of the
// WebSocket endpoint.
//
// Both checks are pure functions of their inputs; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// The page origins of the desktop web view, trusted byte for byte.
inline constexpr std::string_view kAppOrigins[] = {
    "qvxapp://localhost",
    "http://qvxapp.localhost",
    "https://qvxapp.localhost",
};

// The environment variable naming the hosted site's web origins (a list separated by commas
// or white space) and its default.
inline constexpr std::string_view kWebOriginsVariable = "QVX_WEB_ORIGINS";
inline constexpr std::string_view kDefaultWebOrigins = "https://tessaly.ai,https://www.tessaly.ai";

// The hosted site's web origins: the entries of QVX_WEB_ORIGINS when it is set and names at
// least one, otherwise the two defaults. Read on every call.
std::vector<std::string> web_origins_from_environment();

// True when the first Host value `host` (nullopt when absent) is exactly "127.0.0.1:<port>"
// or "localhost:<port>". A value with a byte outside 32..126 other than tab counts as empty.
bool host_allowed(std::optional<std::string_view> host, std::uint16_t port);

// True when `origin` is one of the desktop web view's origins or one of `web_origins`
// (compared byte for byte), or an http/https origin whose host, parsed the way browsers parse
// URLs, is "localhost", "127.0.0.1" or "[::1]" (any port). Empty values, values with bytes
// outside visible ASCII, values that do not parse, and values carrying user information are
// untrusted.
bool origin_trusted(std::string_view origin, const std::vector<std::string>& web_origins);

// The scheme and serialised host of an absolute URL, parsed the way browsers parse the
// special schemes (lower-cased scheme and host, IPv4 numbers normalised to dotted decimal,
// IPv6 written compressed in brackets). Nullopt when it does not parse as such a URL.
struct UrlHost {
  std::string scheme;
  std::string host;
  bool has_credentials = false;
};
std::optional<UrlHost> parse_url_host(std::string_view url);

}  // namespace bridge

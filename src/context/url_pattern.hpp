// URL patterns of the fetch scopes: a small subset of the URL Pattern constructor-string
// syntax, enough for "https://**", "http://*:*/*" and exact URLs.
//
// A pattern is "<scheme>://<host>[:<port>][<path>][?<query>][#<fragment>]". In each part '*'
// matches any run of characters (so "**" matches anything too). An absent or empty query or
// fragment, and an absent or empty path or the path "/", match anything. An absent port
// matches only a URL without an explicit port. Schemes compare case-insensitively, hosts
// after lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace context {

class UrlPattern {
 public:
  // Returns nothing for a text that is not of the form above.
  static std::optional<UrlPattern> parse(std::string_view pattern);

  // False for any text that is not an absolute URL with an authority.
  bool matches(std::string_view url) const;

 private:
  std::string scheme_, host_, port_, path_, query_, fragment_;
};

// Glob match where '*' matches any run of characters (none included).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace context

/*
 * Splits a URL pattern into six glob strings and tests URLs against them part by part. parse()
 * does the splitting and normalising once; matches() parses the candidate with Boost.URL and
 * compares its parts with the stored ones, leaving '*' to glob_match(). Scheme and host are
 * lower-cased on both sides, because glob_match() compares bytes exactly.
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

namespace context {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string wildcard_if_empty(std::string_view s) { return s.empty() ? "*" : std::string(s); }

}  // namespace

// Greedy scan with one backtrack point: a star first matches nothing, and each later mismatch lets
// the latest star swallow one more character. Pattern "*ab" on "aab" fails at the second 'a',
// restarts with the star holding "a", and matches. Earlier stars need no retry.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  p.scheme_ = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut before the query and the query before the path, so a '?' after '#' stays
  // in the fragment and a '/' in the query starts no path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    p.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (authority.empty()) return std::nullopt;
  // A last colon with ']' after it lies inside an IPv6 literal: "[::1]" has no port, "[::1]:8080"
  // has port 8080.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos &&
                                               authority.find(']', colon) == std::string_view::npos) {
    p.port_ = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  } else {
    p.port_.clear();
  }
  p.host_ = lower(authority);
  p.path_ = (path.empty() || path == "/") ? "*" : std::string(path);
  p.query_ = wildcard_if_empty(p.query_);
  p.fragment_ = wildcard_if_empty(p.fragment_);
  return p;
}

bool UrlPattern::matches(std::string_view text) const {
  const auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority()) return false;
  if (!glob_match(scheme_, lower(url->scheme()))) return false;
  if (!glob_match(host_, lower(url->encoded_host()))) return false;
  const std::string port(url->port());
  if (port_.empty()) {
    if (!port.empty()) return false;
  } else if (!glob_match(port_, port)) {
    return false;
  }
  const std::string_view path = url->encoded_path();
  if (!glob_match(path_, path.empty() ? std::string_view("/") : path)) return false;
  if (!glob_match(query_, std::string(url->encoded_query()))) return false;
  return glob_match(fragment_, std::string(url->encoded_fragment()));
}

}  // namespace context

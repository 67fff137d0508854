/*
 * Decides from text alone which Host and Origin values are accepted. The Host check compares
 * against two literal strings, while the Origin check first tries exact matches and only then
 * reduces the value to a scheme and host with the URL parser. That parser cuts the authority out
 * of the URL, separates user information and port, and then treats the host as bracketed IPv6, as
 * numeric IPv4 or as a plain name. Each form is normalised, so different spellings of one loopback
 * address compare equal at the end. No state is kept between calls; the configured origins are
 * read from the environment afresh.
 */
#include "bridge/checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/percent.hpp"

namespace bridge {
namespace {

// An empty value passes, so a caller that must refuse one tests for it separately.
bool visible_ascii(std::string_view s, bool allow_tab) {
  return std::all_of(s.begin(), s.end(), [allow_tab](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || (allow_tab && b == '\t');
  });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a browser-style IPv4 address: decimal, 0x-hexadecimal or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // Refuses an empty part, so a host such as "1..2" is no address.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached with a bare "0x", which counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = common::hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Stops long before 64 bits could wrap; whatever is cut off here is far beyond the 32 bits of
    // an address.
    if (value > 0xFFFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// Gives at least one part even for empty input, so callers may use back(). The parts are views
// into the argument and must not outlive it. "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. For "127.1" there are two numbers,
  // so the limit is 1 << 24, and the sum 1 + (127 << 24) is written as 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
         "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text without brackets and puts them back. The round trip through binary gives each
// address one spelling: "0:0:0:0:0:0:0:1" becomes "[::1]".
std::optional<std::string> parse_ipv6(std::string_view inner) {
  const std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return std::nullopt;
  return "[" + std::string(buf) + "]";
}

bool forbidden_domain_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // This must come before strchr, which would also match a zero byte, as the end of its list.
  if (b <= 0x20 || b == 0x7F) return true;
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

}  // namespace

std::vector<std::string> web_origins_from_environment() {
  const char* raw = std::getenv(std::string(kWebOriginsVariable).c_str());
  std::string_view text = raw != nullptr ? std::string_view(raw) : std::string_view();
  std::vector<std::string> out;
  std::string current;
  // Skips empty entries, so repeated separators add nothing and a value made only of separators
  // leads to the defaults.
  auto flush = [&] {
    if (!current.empty()) out.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  if (out.empty()) {
    out.clear();
    std::string def(kDefaultWebOrigins);
    const auto comma = def.find(',');
    out.push_back(def.substr(0, comma));
    // Relies on the default holding exactly one comma; a third origin would stay attached to the
    // second.
    out.push_back(def.substr(comma + 1));
  }
  return out;
}

bool host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
  std::string_view value = host.value_or(std::string_view());
  // An absent or emptied value equals neither string below, so it is refused.
  if (!visible_ascii(value, true)) value = {};
  const std::string suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

std::optional<UrlHost> parse_url_host(std::string_view url) {
  // Leading and trailing C0 controls and spaces are ignored; tabs and newlines vanish.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string input;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest(input);

  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  UrlHost out;
  for (char c : rest.substr(0, i)) out.scheme.push_back(lower(c));
  static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp"};
  if (std::find(std::begin(kSpecial), std::end(kSpecial), out.scheme) == std::end(kSpecial)) {
    return std::nullopt;
  }
  rest.remove_prefix(i + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user information, so the host is what follows it, however familiar the
  // text before it looks.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto credentials = authority.substr(0, at);
    out.has_credentials = !credentials.empty() && credentials != ":";
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (has_port && !port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
    // Leading zeros are skipped and at most five digits remain, so stoul cannot overflow: "00080"
    // is read as 80. The port is only validated, not returned.
    const auto digits = port_text.find_first_not_of('0');
    if (digits != std::string_view::npos &&
        (port_text.size() - digits > 5 || std::stoul(std::string(port_text.substr(digits))) > 65535)) {
      return std::nullopt;
    }
  }
  if (host_text.empty()) return std::nullopt;

  if (host_text.front() == '[') {
    auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return std::nullopt;
    out.host = *v6;
    return out;
  }
  // Decoding comes after the authority was split, so an encoded delimiter cannot move the host's
  // end; "%2F" becomes a slash and is refused below. The IPv4 test then sees the decoded digits.
  const std::string decoded = common::percent_decode(host_text);
  std::string domain;
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // no IDNA here
    if (forbidden_domain_byte(c)) return std::nullopt;
    domain.push_back(lower(c));
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::nullopt;
    out.host = *v4;
    return out;
  }
  out.host = std::move(domain);
  return out;
}

bool origin_trusted(std::string_view origin, const std::vector<std::string>& web_origins) {
  if (origin.empty() || !visible_ascii(origin, true)) return false;
  for (auto app : kAppOrigins) {
    if (origin == app) return true;
  }
  for (const auto& web : web_origins) {
    if (origin == web) return true;
  }
  // Reached only without an exact match. The port plays no part, and "127.1" as host is accepted
  // because it was normalised to 127.0.0.1.
  const auto parsed = parse_url_host(origin);
  if (!parsed || parsed->has_credentials) return false;
  if (parsed->scheme != "http" && parsed->scheme != "https") return false;
  return parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]";
}

}  // namespace bridge

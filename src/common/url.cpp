/*
 * Rewrites a link text, read the way a browser reads it, into a strict ASCII URI and lets
 * Boost.URL parse the result. parse() cuts off the scheme, the fragment and the query in that
 * order, then splits what is left into authority and path. authority() separates credentials, port
 * and host, and hands the host to special_host() or opaque_host(); segments() resolves the path.
 * Whether the scheme is special steers both. The pieces are encoded one by one before they are
 * joined, so a delimiter inside one cannot move the border of another.
 */
#include "common/url.hpp"

#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "common/percent.hpp"

namespace common::url {
namespace {

constexpr std::string_view kNoScheme = "不是完整的网址（缺少协议名）";
constexpr std::string_view kEmptyHost = "网址的主机名为空";
constexpr std::string_view kBadDomain = "网址的国际化域名无效";
constexpr std::string_view kForbiddenHost = "网址的主机名含有不允许的字符";
constexpr std::string_view kBadIpv4 = "网址的 IPv4 地址无效";
constexpr std::string_view kBadIpv6 = "网址的 IPv6 地址无效";
constexpr std::string_view kBadPort = "网址的端口无效";
constexpr std::string_view kUnreadable = "网址无效";

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 sequences pass through
// lowered() intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool unreserved(char c) {
  return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The components, each with the characters the URI grammar lets it carry unescaped.
enum class Part { user, password, host, segment, opaque_path, query };

// What a part refuses here is what would end it early once the URL is joined: a ":" in a user
// would start the password, an "@" in a password would end the credentials.
bool allowed(Part part, char c) {
  if (unreserved(c) || sub_delim(c)) return true;
  switch (part) {
    case Part::user:
    case Part::host: return false;
    case Part::password: return c == ':';
    case Part::segment: return c == ':' || c == '@';
    case Part::opaque_path: return c == ':' || c == '@' || c == '/';
    case Part::query: return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// Appends `in` with every byte the part may not carry percent-encoded; an escape that is
// already there ("%" and two hexadecimal digits) stays as written.
void encode(std::string& out, std::string_view in, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // A "%" without two hexadecimal digits after it falls through to the last branch and becomes
    // "%25", so "100%" gives "100%25" while "%41" stays.
    if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) && hex_digit(in[i + 2])) {
      out += c;
    } else if (allowed(part, c)) {
      out += c;
    } else {
      // The conversion to unsigned keeps the table index in 0 to 15 for bytes from 0x80 up: "é"
      // (C3 A9) gives "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

std::string encoded(std::string_view in, Part part) {
  std::string out;
  encode(out, in, part);
  return out;
}

// Gives at least one part, even for empty text, which ipv4_parts() and ends_in_number() rely on
// when they call back(). Adjacent separators give empty parts. The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// No value means that no port is the default one, so authority() then keeps whatever port was
// written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The host's characters that no host may hold (the opaque hosts of other schemes may hold
// "%"; the domains of special schemes may not).
bool forbidden_in_host(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_in_domain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return forbidden_in_host(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading "0", hexadecimal with "0x".
// Values beyond 32 bits are capped just above, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is removed before the digits are read, so "0x" alone counts as 0. A single "0" is
  // too short for the octal branch and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const bool ok = radix == 16 ? hex_digit(c) : radix == 8 ? (c >= '0' && c <= '7') : digit(c);
    if (!ok) return std::nullopt;
    value = value * radix + hex_value(c);
    // Capping at each digit keeps a long number from wrapping round 64 bits and coming back as a
    // small, valid-looking one.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is dropped, so "127.0.0.1." has four parts. The size test keeps the only part
  // of an empty host.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  const auto parts = ipv4_parts(host);
  const auto last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (const char c : last) all_digits = all_digits && digit(c);
  return all_digits || ipv4_number(last).has_value();
}

Result<std::string> ipv4(std::string_view host) {
  const auto parts = ipv4_parts(host);
  if (parts.size() > 4) return fail(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return fail(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(kBadIpv4));
  }
  // With n parts the last has 5 - n bytes: below 2^32 for one part, 2^24 for two, 2^16 for three,
  // 256 for four. The check for more than four parts above keeps the shift count from dropping to
  // zero or wrapping.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail(std::string(kBadIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Result<std::string> ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return fail(std::string(kBadIpv6));
  // The brackets are cut off for Boost and put back afterwards. Printing the parsed address
  // unifies its spellings: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
  const auto address = boost::urls::parse_ipv6_address(bracketed.substr(1, bracketed.size() - 2));
  if (!address) return fail(std::string(kBadIpv6));
  return "[" + address->to_string() + "]";
}

// A domain in its ASCII form. Plain ASCII names are only lower-cased, as browsers do; names
// with other characters or with an ACE label go through IDNA.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (const char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    // A name can be pure ASCII and still hold an encoded label, in any letter case, that IDNA has
    // to validate.
    for (const auto label : split(domain, '.')) {
      if (lowered(label.substr(0, 4)) == "xn--") plain = false;
    }
  }
  if (plain) return lowered(domain);
  char* output = nullptr;
  // Non-transitional processing keeps letters such as "ß" distinct: "faß.de" becomes
  // "xn--fa-hia.de", not "fass.de".
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                reinterpret_cast<std::uint8_t**>(&output),
                                IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return fail(std::string(kBadDomain));
  // The library allocated the buffer, so it is copied first and then released with the library's
  // own function.
  std::string ascii(output);
  idn2_free(output);
  // authority() tests for an empty host only before the conversion, so a name that IDNA reduces to
  // nothing has to be refused here.
  if (ascii.empty()) return fail(std::string(kBadDomain));
  return ascii;
}

Result<std::string> special_host(std::string_view host) {
  if (host.starts_with('[')) return ipv6(host);
  // Decoding comes before the checks below, so that they see the real characters: "a%2Fb" becomes
  // "a/b" and is refused, and "%3127.1" becomes "127.1" and is read as an address.
  auto ascii = domain_to_ascii(percent_decode(host));
  if (!ascii) return ascii;
  for (const char c : *ascii) {
    if (forbidden_in_domain(c)) return fail(std::string(kForbiddenHost));
  }
  if (ends_in_number(*ascii)) return ipv4(*ascii);
  return ascii;
}

// Neither decodes nor lower-cases: escapes stay as written, and other bytes outside the grammar
// are encoded after the check.
Result<std::string> opaque_host(std::string_view host) {
  if (host.starts_with('[')) return ipv6(host);
  for (const char c : host) {
    if (forbidden_in_host(c)) return fail(std::string(kForbiddenHost));
  }
  return encoded(host, Part::host);
}

// Pieces of the authority in output form: parse() joins them behind "//" without adding any
// delimiter.
struct Authority {
  std::string userinfo;  // "user[:password]@" or empty
  std::string host;
  std::string port;      // ":digits" or empty
};

Result<Authority> authority(std::string_view text, std::string_view scheme, bool special) {
  Authority out;
  std::string_view host_port = text;
  bool has_credentials = false;
  // The last "@" ends the credentials, so in "a@b@host" the user is "a@b", written as "a%40b", and
  // the host is "host".
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    has_credentials = true;
    const auto userinfo = text.substr(0, at);
    host_port = text.substr(at + 1);
    // The first colon ends the user name; further ones belong to the password, where they may stay
    // unescaped.
    const auto colon = userinfo.find(':');
    const auto user = encoded(userinfo.substr(0, colon), Part::user);
    const auto password = colon == std::string_view::npos
                              ? std::string()
                              : encoded(userinfo.substr(colon + 1), Part::password);
    // An empty password loses its colon ("user:@" gives "user@"), but an empty user before a
    // password keeps it (":pw@").
    if (!user.empty() || !password.empty()) {
      out.userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    }
  }

  std::string_view host = host_port;
  std::optional<std::string_view> port;
  // Bracketed hosts are handled first because the colons inside them would otherwise be taken for
  // the start of a port.
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail(std::string(kBadIpv6));
    host = host_port.substr(0, close + 1);
    const auto after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(std::string(kBadIpv6));
      port = after.substr(1);
    }
  } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }

  // A colon with nothing behind it counts as no port and is dropped.
  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (const char c : *port) {
      if (!digit(c)) return fail(std::string(kBadPort));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit bounds the value before the next multiplication, so long digit
      // strings cannot overflow. Leading zeros are harmless: "08080" is written as ":8080".
      if (value > 65535) return fail(std::string(kBadPort));
    }
    if (default_port(scheme) != value) out.port = ":" + std::to_string(value);
  }

  if (host.empty()) {
    if (special && scheme != "file") return fail(std::string(kEmptyHost));
    // For the remaining schemes an empty host is fine only on its own; credentials, even a bare
    // "@", or a port need a host to belong to.
    if (has_credentials || (port && !port->empty())) return fail(std::string(kEmptyHost));
    return out;
  }
  auto parsed = special ? special_host(host) : opaque_host(host);
  if (!parsed) return fail(parsed.error());
  out.host = std::move(*parsed);
  if (scheme == "file" && out.host == "localhost") out.host.clear();
  return out;
}

bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }

// An escaped dot counts as a dot, in either letter case, so "%2E." climbs one level just like
// "..".
bool double_dot(std::string_view s) {
  const auto l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path ("" or beginning with "/") with its dot segments resolved.
std::vector<std::string> segments(std::string_view path, bool special) {
  std::vector<std::string> out;
  if (path.empty()) {
    if (special) out.emplace_back();
    return out;
  }
  const auto pieces = split(path.substr(1), '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (double_dot(pieces[i])) {
      // At the root there is nothing left to remove, so surplus ".." segments vanish: "/../../a"
      // gives "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end names a directory; the empty segment keeps its closing slash, so
      // "/a/b/.." gives "/a/" and not "/a".
      if (last) out.emplace_back();
    } else if (single_dot(pieces[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(encoded(pieces[i], Part::segment));
    }
  }
  return out;
}

}  // namespace

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Result<boost::urls::url> parse(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  if (input.empty() || !alpha(input.front())) return fail(std::string(kNoScheme));
  std::size_t colon = 1;
  while (colon < input.size() && (alpha(input[colon]) || digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' ||
                                  input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return fail(std::string(kNoScheme));
  const std::string scheme = lowered(std::string_view(input).substr(0, colon));
  const bool special = is_special(scheme);

  std::string_view rest = std::string_view(input).substr(colon + 1);
  std::optional<std::string_view> fragment;
  // The fragment has to go before the query is looked for, since a "?" behind the "#" belongs to
  // the fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string hierarchy(rest);
  // Query and fragment are already cut off, so their backslashes are not turned into slashes but
  // encoded later. Doing this before the authority is split lets a backslash end the host.
  if (special) {
    for (auto& c : hierarchy) {
      if (c == '\\') c = '/';
    }
  }
  std::string_view h = hierarchy;

  std::string out = scheme + ":";
  std::optional<Authority> host;
  if (special && scheme != "file") {
    while (h.starts_with('/')) h.remove_prefix(1);
    const auto end = h.find('/');
    auto a = authority(h.substr(0, end), scheme, true);
    if (!a) return fail(a.error());
    host = std::move(*a);
    h = end == std::string_view::npos ? std::string_view() : h.substr(end);
  } else if (h.starts_with("//")) {
    h.remove_prefix(2);
    const auto end = h.find('/');
    auto a = authority(h.substr(0, end), scheme, special);
    if (!a) return fail(a.error());
    host = std::move(*a);
    h = end == std::string_view::npos ? std::string_view() : h.substr(end);
  } else if (special) {
    // "file:" with a path and no authority still has an (empty) host.
    host.emplace();
    if (!h.starts_with('/')) {
      // The old text is copied before `hierarchy` is overwritten, and the view is then set anew,
      // because the assignment invalidates it. "file:a" is read as "/a".
      hierarchy = "/" + std::string(h);
      h = hierarchy;
    }
  }

  if (host) {
    out += "//" + host->userinfo + host->host + host->port;
  }
  if (host || h.starts_with('/')) {
    const auto path = segments(h, special);
    // Without a host, a path starting with an empty segment would be written as "//" and read back
    // as an authority. The "/." in front prevents that: "foo:/.//bar" stays a path.
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  } else {
    // A path without a leading slash, as in "mailto:a@b", is not split, and its dot segments are
    // left alone.
    encode(out, h, Part::opaque_path);
  }
  if (query) {
    out += '?';
    encode(out, *query, Part::query);
  }
  if (fragment) {
    out += '#';
    // RFC 3986 allows the same characters in a fragment as in a query; a second "#" becomes "%23".
    encode(out, *fragment, Part::query);
  }

  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) return fail(std::string(kUnreadable));
  // The parse result only refers to `out`, which ends with this function, so an owning URL is
  // built from it.
  return boost::urls::url(*parsed);
}

}  // namespace common::url

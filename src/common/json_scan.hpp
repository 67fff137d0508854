// Low-level pieces shared by the JSON readers: string-content scanning with UTF-8
// validation, escape decoding, and the number and literal grammar. Each scanner works on a
// position into the whole text and, on failure, returns the error text (without position)
// and leaves the position where the error is to be reported; success returns nullptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace common::json::scan {


// Appends the UTF-8 encoding of code point `cp` to `s` (a std::string or boost::json::string).
template <class String>
void append_utf8(String& s, unsigned cp) {
  char buf[4];
  s.append(std::string_view(buf, utf8::encode_to(cp, buf)));
}

// Length of the run at the start of `s` made of printable ASCII other than '"' and '\\',
// counted eight bytes at a time; the run may stop short of the first such byte, by less
// than eight bytes.
inline std::size_t plain_ascii_run(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;  // some byte < 0x20
    const std::uint64_t special = control | has_zero(x ^ (kOnes * '"')) |
                                  has_zero(x ^ (kOnes * '\\')) | (x & kHigh);
    if (special != 0) break;
    i += 8;
  }
  return i;
}

// Advances `pos` over string content that needs no decoding: valid UTF-8 other than '"',
// '\\' and control characters. Stops at the first byte that is none of these, or at the end.
inline const char* string_run(std::string_view text, std::size_t& pos) {
  pos += plain_ascii_run(text.substr(pos));
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = utf8::sequence_length(text.substr(pos));
    if (n == 0) return "invalid unicode code point";
    pos += n;
  }
  return nullptr;
}

// Decodes the four hex digits at `pos` into `out`.
inline const char* hex4(std::string_view text, std::size_t& pos, unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size()) return "EOF while parsing a string";
    const int d = common::hex_value(text[pos]);
    if (d < 0) return "invalid escape";
    out = out * 16 + static_cast<unsigned>(d);
    ++pos;
  }
  return nullptr;
}

// Decodes the escape whose backslash stands just before `pos` into the code point it
// stands for; a surrogate pair is read as one escape. A surrogate escape that is not half of
// a pair is an error, or with `lone_as_replacement` the code point U+FFFD (an escape that
// follows a lone leading surrogate is read on its own).
inline const char* escape(std::string_view text, std::size_t& pos, unsigned& cp,
                          bool lone_as_replacement = false) {
  if (pos >= text.size()) return "EOF while parsing a string";
  const char e = text[pos++];
  switch (e) {
    case '"': case '\\': case '/': cp = static_cast<unsigned char>(e); return nullptr;
    case 'b': cp = '\b'; return nullptr;
    case 'f': cp = '\f'; return nullptr;
    case 'n': cp = '\n'; return nullptr;
    case 'r': cp = '\r'; return nullptr;
    case 't': cp = '\t'; return nullptr;
    case 'u': break;
    default: return "invalid escape";
  }
  if (const char* err = hex4(text, pos, cp)) return err;
  constexpr const char* kLone = "lone leading surrogate in hex escape";
  constexpr unsigned kReplacement = 0xFFFD;
  const auto lone = [&]() -> const char* {
    if (!lone_as_replacement) return kLone;
    cp = kReplacement;
    return nullptr;
  };
  if (cp >= 0xDC00 && cp <= 0xDFFF) return lone();
  if (cp < 0xD800 || cp > 0xDBFF) return nullptr;
  if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return lone();
  const std::size_t next = pos;
  pos += 2;
  unsigned low;
  if (const char* err = hex4(text, pos, low)) return err;
  if (low < 0xDC00 || low > 0xDFFF) {
    pos = next;
    return lone();
  }
  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  return nullptr;
}

// Advances `pos` over the number that starts there; `is_float` tells whether it has a
// fraction or an exponent.
inline const char* number(std::string_view text, std::size_t& pos, bool& is_float) {
  auto at_digit = [&] { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; };
  auto digits = [&] {
    while (at_digit()) ++pos;
  };
  is_float = false;
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size()) return "EOF while parsing a value";
  if (text[pos] == '0') {
    ++pos;
  } else if (at_digit()) {
    digits();
  } else {
    return "invalid number";
  }
  if (pos < text.size() && text[pos] == '.') {
    is_float = true;
    ++pos;
    if (!at_digit()) return "invalid number";
    digits();
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    is_float = true;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!at_digit()) return "invalid number";
    digits();
  }
  return nullptr;
}

// Advances `pos` over `word` ("null", "true", "false").
inline const char* literal(std::string_view text, std::size_t& pos, std::string_view word) {
  for (char c : word) {
    if (pos >= text.size()) return "EOF while parsing a value";
    if (text[pos] != c) return "expected value";
    ++pos;
  }
  return nullptr;
}

}  // namespace common::json::scan

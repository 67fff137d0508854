#include "host_environment/text.hpp"

#include <cstdint>

namespace host_environment {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  std::uint32_t cp = 0xFFFD;
  std::size_t len = 1;
  bool valid = false;
};

// The sequence at the start of `s` (not empty): a valid one gives its scalar value and
// length; an invalid one gives U+FFFD and the length of its maximal invalid subpart (at least
// one byte), as the Unicode standard recommends. Reads nothing past the end of `s`.
Decoded decode_one(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  Decoded out;
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return out;
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return out;
    cp = cp << 6 | (b & 0x3Fu);
    out.len = i + 1;
  }
  return {cp, need + 1, true};
}

bool is_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Where the code point that ends at `end` (exclusive, after `begin`) would start: at most
// three continuation bytes back.
std::size_t previous_start(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t i = end - 1;
  while (i > begin && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto d = decode_one(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      out += kReplacement;
    }
    i += d.len;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_one(text.substr(begin));
    if (!d.valid || !is_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, begin, end);
    const auto d = decode_one(text.substr(start, end - start));
    if (!d.valid || d.len != end - start || !is_space(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view prefix_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_one(text.substr(i)).len;
  return text.substr(0, i);
}

}  // namespace host_environment

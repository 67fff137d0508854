/*
 * Converts between UTF-8 bytes and code points and sorts code points into character classes.
 * decode() walks the bytes through decode_one(), which reports how far to advance, and encode()
 * rebuilds the bytes through append(). Malformed input never fails: it turns into U+FFFD and
 * decoding goes on behind it.
 */
#include "project_paths/unicode.hpp"

namespace project_paths::unicode {

namespace {

// The scalar value of the sequence at `p[0]` (with `n` > 0 bytes left) and its length; an
// invalid sequence gives U+FFFD and the length of its maximal invalid subpart (at least one
// byte). Reads nothing past `p[n - 1]`.
char32_t decode_one(const unsigned char* p, std::size_t n, std::size_t& len) {
  const unsigned char b0 = p[0];
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t c = 0;
  // The bounds for the second byte, narrowed below for some lead bytes; later bytes use 0x80 to
  // 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The text ended inside the sequence. For E9 A1 with nothing behind it, len is already 2, so
    // both bytes become one U+FFFD.
    if (k >= n) return 0xFFFD;
    const unsigned char b = p[k];
    // The offending byte is not counted in len and is decoded afresh. E0 80 fails at 80, giving
    // one U+FFFD for each byte.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
    len = k + 1;
  }
  return c;
}

}  // namespace

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // Each step consumes at least one byte, so there are never more code points than bytes.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    out.push_back(decode_one(p + i, text.size() - i, len));
    i += len;
  }
  return out;
}

// Picks one to four bytes by the size of the value: U+9879 falls in the three-byte range and gives
// E9 A1 B9.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(const std::vector<char32_t>& chars) {
  std::string out;
  for (char32_t c : chars) append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// U+0085 and U+0009 to U+000D count both as controls and as white space.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_reserved(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace project_paths::unicode

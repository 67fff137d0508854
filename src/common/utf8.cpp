#include "common/utf8.hpp"

namespace common::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is
// invalid; `maximal` then receives the length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t& maximal) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char b = byte(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = i + 1;
  }
  return need + 1;
}

// The code point of the valid sequence of `len` bytes at s[i].
char32_t decode_valid(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Calls `valid_run(offset, length)` for each valid sequence and `invalid()` for each maximal
// invalid subpart of `bytes`, in order.
template <typename Valid, typename Invalid>
void scan(std::string_view bytes, Valid valid_run, Invalid invalid) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t n = valid_sequence(bytes.substr(i), maximal);
    if (n == 0) {
      invalid();
      i += maximal;
    } else {
      valid_run(i, n);
      i += n;
    }
  }
}

// Calls `unit(offset, length, code_point)` for each unit of `bytes`: a valid sequence with
// its code point, or a maximal invalid subpart with U+FFFD. Never reads past the end.
template <typename Unit>
void units(std::string_view bytes, Unit unit) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t n = valid_sequence(bytes.substr(i), maximal);
    if (n == 0) {
      unit(i, maximal, char32_t{0xFFFD});
      i += maximal;
    } else {
      unit(i, n, decode_valid(bytes, i, n));
      i += n;
    }
  }
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  scan(
      bytes, [&](std::size_t at, std::size_t n) { out.append(bytes.substr(at, n)); },
      [&] { out += kReplacement; });
  return out;
}

bool valid(std::string_view bytes) {
  bool ok = true;
  scan(bytes, [](std::size_t, std::size_t) {}, [&] { ok = false; });
  return ok;
}

std::vector<char32_t> decode(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  scan(
      bytes, [&](std::size_t at, std::size_t n) { out.push_back(decode_valid(bytes, at, n)); },
      [&] { out.push_back(0xFFFD); });
  return out;
}

std::size_t sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::size_t maximal = 1;
  return valid_sequence(bytes, maximal);
}

std::size_t encode_to(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode_to(c, buf));
}

std::string encode(const std::vector<char32_t>& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view text) {
  // An invalid sequence is never white space, so it stays, and nothing past the end is read.
  std::size_t begin = text.size();
  std::size_t end = 0;
  units(text, [&](std::size_t at, std::size_t n, char32_t c) {
    if (c != 0xFFFD && is_white_space(c)) return;
    if (begin == text.size()) begin = at;
    end = at + n;
  });
  return begin < end ? text.substr(begin, end - begin) : text.substr(0, 0);
}

std::string_view prefix_chars(std::string_view text, std::size_t count) {
  std::size_t taken = 0;
  std::size_t end = 0;
  units(text, [&](std::size_t at, std::size_t n, char32_t) {
    if (taken < count) {
      ++taken;
      end = at + n;
    }
  });
  return text.substr(0, end);
}

}  // namespace common::utf8

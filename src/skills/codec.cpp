/*
 * Converts UUID text to 16 bytes and back, and base64 text to raw bytes. Both decoders settle the
 * length first, then go through the symbols and stop at the first fault. Their messages quote the
 * offending byte through shown(), but UUID positions count from 1 over the whole input while
 * base64 offsets count from 0. No mutable state is shared.
 */
#include "skills/codec.hpp"

#include "common/percent.hpp"

namespace skills {

namespace {

// Bytes outside printable ASCII are given by number, so half of a UTF-8 character never lands in a
// message: the first byte of "é" reads "byte 195".
std::string shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("`") + c + "`";
  return "byte " + std::to_string(byte);
}

// `at` indexes the caller's full text, prefix included: in "{g…" the bad digit has index 1 and is
// reported "at 2".
std::string invalid_character(std::string_view whole, std::size_t at) {
  return "invalid character: expected [0-9a-fA-F-], found " + shown(whole[at]) + " at " +
         std::to_string(at + 1);
}

// Built at compile time; -1 marks every byte outside the alphabet, "=" included, so the decoder
// needs one lookup per symbol.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

}  // namespace

common::Result<Uuid> parse_uuid(std::string_view text) {
  const std::string_view whole = text;
  std::size_t skipped = 0;
  // The prefixes exclude each other: a braced UUID after "urn:uuid:" keeps its braces and fails
  // the length test.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    skipped = 9;
  } else if (text.starts_with("{")) {
    if (!text.ends_with("}") || text.size() < 2) {
      return common::fail("invalid group count: a braced UUID must end with `}`");
    }
    text = text.substr(1, text.size() - 2);
    skipped = 1;
  }
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      // The last group runs to the end of the text, so a fifth hyphen passes here and is refused
      // below as a bad digit. A missing hyphen makes its group too long, which ends the loop
      // before `at` can pass the end.
      const auto dash = g + 1 < kGroups.size() ? text.find('-', at) : text.size();
      const auto length = (dash == std::string_view::npos ? text.size() : dash) - at;
      if (length != kGroups[g]) {
        return common::fail("invalid group length in group " + std::to_string(g + 1) +
                            ": expected " + std::to_string(kGroups[g]) + ", found " +
                            std::to_string(length));
      }
      digits += text.substr(at, length);
      at += length + 1;
    }
  } else {
    return common::fail("invalid length: expected 32 or 36 characters (hyphens included), found " +
                        std::to_string(text.size()));
  }
  Uuid uuid{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The group check has proved that these four positions hold the hyphens; the 32-character form
    // has none to skip.
    if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int value = common::hex_value(text[i]);
    if (value < 0) return common::fail(invalid_character(whole, skipped + i));
    // The first digit of a pair fills the high half: "67" gives 6 << 4 | 7 = 0x67.
    uuid[digit / 2] =
        static_cast<std::uint8_t>(uuid[digit / 2] | (value << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return uuid;
}

std::string format_uuid(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0x0F];
  }
  return out;
}

common::Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return common::fail("invalid base64: length " + std::to_string(text.size()) +
                        " is not a multiple of 4");
  }
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so looking at the last but one is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - padding;
  std::string out;
  out.resize(text.size() / 4 * 3);
  std::size_t written = 0;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const auto value = kBase64[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      if (text[i] == '=')
        return common::fail("invalid base64: padding at offset " + std::to_string(i));
      return common::fail("invalid base64: invalid symbol " + shown(text[i]) + " at offset " +
                          std::to_string(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    // Four symbols make 24 bits, or three bytes; the casts keep the low eight bits. "TWFu" gives
    // 0x4D616E, "Man".
    if (i % 4 == 3) {
      out[written++] = static_cast<char>(acc >> 16);
      out[written++] = static_cast<char>(acc >> 8);
      out[written++] = static_cast<char>(acc);
      acc = 0;
    }
  }
  // Two symbols carry 12 bits, of which the low four must be zero: "TQ==" is 0x4D0, "M". Three
  // carry 18 with two spare. Refusing other values leaves one accepted spelling per byte string.
  if (padding == 2) {
    if ((acc & 0x0F) != 0) {
      return common::fail("invalid base64: invalid last symbol at offset " +
                          std::to_string(body - 1));
    }
    out[written++] = static_cast<char>(acc >> 4);
  } else if (padding == 1) {
    if ((acc & 0x03) != 0) {
      return common::fail("invalid base64: invalid last symbol at offset " +
                          std::to_string(body - 1));
    }
    out[written++] = static_cast<char>(acc >> 10);
    out[written++] = static_cast<char>(acc >> 2);
  }
  out.resize(written);
  return out;
}

}  // namespace skills

// Port numbers written as text by other programs (dev-server markers, SSH configuration).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// An optional leading "+" and one or more ASCII digits (leading zeros allowed) spelling a
// value up to 65535; nothing for any other text.
inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace common

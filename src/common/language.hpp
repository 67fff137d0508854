#pragma once

#include <string_view>

namespace common {

// Whether a language tag or locale name ("zh-CN", "zh_TW.UTF-8", "ZH") names Chinese: it
// begins with "zh" in any case. The page picks its language by the same rule.
constexpr bool chinese_language(std::string_view tag) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return tag.size() >= 2 && lower(tag[0]) == 'z' && lower(tag[1]) == 'h';
}

}  // namespace common

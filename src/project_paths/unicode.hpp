// Folder names: the characters that file names cannot hold and the id form of project folder
// names. (Names made from user text are taken apart and rebuilt with common::utf8.)
#pragma once

#include <string_view>

#include "common/utf8.hpp"

namespace project_paths::unicode {

// The characters that file names on common desktop systems cannot hold:
// < > : " / \ | ? *
constexpr bool is_reserved(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Exactly 64 characters of 0-9, a-f, A-F: a project id, and the name of a project folder in
// the older layout.
constexpr bool is_hex_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace project_paths::unicode

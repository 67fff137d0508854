// Names made from user text: the characters that file names cannot hold, and the UTF-8
// decoding (common::utf8) such names are taken apart and rebuilt with.
#pragma once

#include "common/utf8.hpp"

namespace project_paths::unicode {

using common::utf8::decode;
using common::utf8::encode;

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

}  // namespace project_paths::unicode

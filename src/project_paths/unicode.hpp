// Small UTF-8 helpers for names made from user text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace project_paths::unicode {

// The Unicode scalar values of `text`. Invalid UTF-8 (a truncated sequence, an overlong form,
// a surrogate, a value above U+10FFFF, a stray byte) yields one U+FFFD per maximal invalid
// subpart, as the Unicode standard recommends; nothing past the end of `text` is read.
std::vector<char32_t> decode(std::string_view text);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);
std::string encode(const std::vector<char32_t>& chars);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The characters that file names on common desktop systems cannot hold:
// < > : " / \ | ? *
bool is_reserved(char32_t c);

}  // namespace project_paths::unicode

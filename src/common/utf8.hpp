// UTF-8 text: decoding bytes of unknown origin, code points, white space and trimming.
//
// Child processes, file names and request bytes may hold any bytes; the host turns them into
// valid UTF-8 before they go near JSON or the page. Invalid input is replaced the way the
// Unicode standard recommends (and web decoders do): one U+FFFD for every maximal invalid
// subpart, so "\xE2\x82" followed by "A" becomes U+FFFD "A". All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common::utf8 {

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// True when `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF).
bool valid(std::string_view bytes);

// The code points of `bytes`, each invalid sequence giving one U+FFFD.
std::vector<char32_t> decode(std::string_view bytes);

// Length of the valid UTF-8 sequence that `bytes` starts with (1 to 4), or 0 when it starts
// with none (or is empty).
std::size_t sequence_length(std::string_view bytes);

// Writes the UTF-8 form of the code point `c` (a Unicode scalar value) to `out`, which has
// room for 4 bytes, and returns its length.
std::size_t encode_to(char32_t c, char* out);

// Appends the UTF-8 form of the code point `c` (a Unicode scalar value).
void append(std::string& out, char32_t c);
std::string encode(const std::vector<char32_t>& chars);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The control characters U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// `text` without Unicode white space at either end. Invalid sequences are kept as they are
// (they are no white space).
std::string_view trim(std::string_view text);

// The first `count` characters of `text`, or all of it; each maximal invalid subpart counts
// as one character, as in lossy().
std::string_view prefix_chars(std::string_view text, std::size_t count);

}  // namespace common::utf8

// Text helpers for the output of child processes.
//
// Children print whatever bytes they like; the host turns them into valid UTF-8 before they
// go anywhere near JSON or the page. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host_environment {

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD (one replacement
// per maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// `text` without Unicode white space at either end. Invalid UTF-8 is never white space and is
// kept; a truncated or malformed sequence is never read past its end.
std::string_view trim(std::string_view text);

// The first `count` characters (code points) of `text`, or all of it. An invalid sequence
// counts as one character per maximal invalid subpart, as lossy_utf8 replaces it.
std::string_view prefix_chars(std::string_view text, std::size_t count);

}  // namespace host_environment

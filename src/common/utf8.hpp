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

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The first `count` characters (code points) of `text` (valid UTF-8), or all of it.
std::string_view prefix_chars(std::string_view text, std::size_t count);

}  // namespace host_environment

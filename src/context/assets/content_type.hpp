// Content types of the app scheme's answers.
#pragma once

#include <string>
#include <string_view>

namespace context::assets {

// The type a file signature at the start of `bytes` gives ("image/png", "application/wasm",
// "text/html" for a leading HTML tag…), or the empty text when none is known.
std::string_view sniff_content_type(std::string_view bytes);

// The content type of an answer: unless `path` ends with ".svg", a known file signature of
// `bytes` decides; otherwise the last "."-separated piece of `path`, with "text/html" for
// anything not listed.
std::string_view content_type(std::string_view bytes, std::string_view path);

}  // namespace context::assets

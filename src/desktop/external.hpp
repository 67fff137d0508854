// Opening links outside the application.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace desktop {

inline constexpr std::string_view kOnlyHttpLinks = "仅支持 HTTP/HTTPS 链接";

// Hands a URL to the system's default handler and reports its failure.
using UrlOpener = std::function<common::Status(const std::string& url)>;

// Opens `url` in the system browser when its scheme (case-insensitive) is http or https.
// The text is read like a browser reads a link (common::url::parse): spaces, non-ASCII
// text and internationalised hosts are fine. A text that is no URL fails with the parser's
// message; another scheme fails with "仅支持 HTTP/HTTPS 链接" and opens nothing. The URL
// is handed on exactly as given.
common::Status external(std::string_view url, const UrlOpener& open);

}  // namespace desktop

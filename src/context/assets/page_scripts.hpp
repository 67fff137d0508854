// Inline scripts of HTML documents and their Content-Security-Policy digests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace context::assets {

// The text of every inline <script> element of `html` (one without a "src" attribute), in
// document order, exactly as it stands between the tags. Comments are skipped; script
// elements inside them do not count.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-" + standard base64 of SHA-256(bytes) + "'".
std::string csp_digest(std::string_view bytes);

// The digest a browser computes for inline script text `script`: line breaks are normalised
// to "\n" first, as the HTML parser does.
std::string inline_script_digest(std::string_view script);

}  // namespace context::assets

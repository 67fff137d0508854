// The app scheme "qvxapp": answers every request of the main window's web view from the
// embedded asset table. Pure and thread-safe: the same request gives the same answer, any
// thread may call it, several at a time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/assets/asset_provider.hpp"

namespace context::assets {

inline constexpr std::string_view kAppOrigin = "qvxapp://localhost";

struct AppResponse {
  int status = 200;
  std::string content_type;
  // Besides the content type: "Access-Control-Allow-Origin" (the app origin) and
  // "Content-Security-Policy".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The policy sent with every answer: scripts only from the app origin and the inline scripts
// whose digests are given (plus WebAssembly compilation); no plug-in objects; no <base>.
std::string content_security_policy(std::span<const std::string_view> inline_digests);

// Serves `request`: the full request URL ("qvxapp://localhost/index.html?theme=dark#/x").
// A bare path beginning with "/" is accepted too. The query and fragment are dropped, one
// trailing "/" is dropped, the rest is percent-decoded and looked up as the path itself, then
// path + ".html", path + "/index.html", then "index.html"; nothing is normalised (".." and
// "//" stay and miss). A URL of another origin gets the page shell. HTML is served as UTF-8
// text. Status 200 with the content type of the bytes and the requested path; 500 "asset not
// found: <path>" (text/plain) only when the table has no "/index.html".
AppResponse serve(const AssetProvider& provider, std::string_view request);

// The path the lookup starts from: step 1-5 of serve() ("index.html" for an empty one).
std::string request_path(std::string_view request);

}  // namespace context::assets

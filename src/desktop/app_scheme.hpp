// The app scheme "qvxapp": the page of the main window and everything it loads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "context/context.hpp"

namespace desktop {

inline constexpr std::string_view kAppScheme = "qvxapp";
inline constexpr std::string_view kAppOrigin = "qvxapp://localhost";
inline constexpr std::string_view kAppPage = "qvxapp://localhost/index.html";
// The origin and the page are written out (a constant expression cannot join texts); they
// must name the scheme above.
static_assert(kAppOrigin.starts_with(kAppScheme) &&
              kAppOrigin.substr(kAppScheme.size()).starts_with("://"));
static_assert(kAppPage.starts_with(kAppOrigin) && kAppPage[kAppOrigin.size()] == '/');

// The page served while the embedded web interface is not built in: "/" and "/index.html"
// answer a small HTML document titled with the product name, every other path 404.
context::AssetResponse placeholder_asset(std::string_view path);

// Answers one app-scheme request without decoding on the main thread: `assets(path)` (the
// placeholder when `assets` is null or empty) runs on the blocking pool, and `respond` then runs
// on the main thread with the answer. Returns at once; the calling thread does no decoding.
// When the main loop has ended before the answer is ready, `respond` never runs.
void serve_asset(std::shared_ptr<const context::AssetProvider> assets, std::string path,
                 std::function<void(context::AssetResponse)> respond);

}  // namespace desktop

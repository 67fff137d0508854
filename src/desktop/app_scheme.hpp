// The app scheme "qvxapp": the page of the main window and everything it loads.
#pragma once

#include <string>
#include <string_view>

#include "context/context.hpp"

namespace desktop {

inline constexpr std::string_view kAppScheme = "qvxapp";
inline constexpr std::string_view kAppOrigin = "qvxapp://localhost";
inline constexpr std::string_view kAppPage = "qvxapp://localhost/index.html";

// The page served while the embedded web interface is not built in: "/" and "/index.html"
// answer a small HTML document titled with the product name, every other path 404.
context::AssetResponse placeholder_asset(std::string_view path);

}  // namespace desktop

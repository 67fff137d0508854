// Images carried in the executable.
#pragma once

#include <span>
#include <string_view>

namespace context::icons {

// The 1024 x 1024 PNG of the tray icon.
std::string_view tray_png();
// The 256 x 256 PNG of the native dialogs.
std::string_view dialog_png();
// The default window icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom (4,096 bytes).
std::string_view window_rgba();
inline constexpr int kWindowIconSize = 32;

}  // namespace context::icons

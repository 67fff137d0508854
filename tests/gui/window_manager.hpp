// Whether a window manager runs on the display (Xlib kept out of the tests' own sources, whose
// names its macros would clash with).
#pragma once

namespace gui_test {

// True once a window manager announces itself on the root window
// (_NET_SUPPORTING_WM_CHECK).
bool window_manager_running();

}  // namespace gui_test

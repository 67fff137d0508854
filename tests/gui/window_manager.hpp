// Whether a window manager runs on the display, and what a file chooser's focused entry holds
// (Xlib and GTK kept out of the tests' own sources, whose names their macros would clash with).
#pragma once

#include <optional>
#include <string>

namespace gui_test {

// True once a window manager announces itself on the root window
// (_NET_SUPPORTING_WM_CHECK).
bool window_manager_running();

// The text of the entry that has the focus in a shown file chooser dialog of this process (its
// location field once Ctrl+L opened it); nullopt when no chooser has an entry focused. Asks the
// main loop; call it from another thread.
std::optional<std::string> focused_location_text();

}  // namespace gui_test

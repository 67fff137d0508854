// The system clipboard through GTK.
#pragma once

#include <string_view>

namespace desktop {

// Offers `text` on the clipboard as this application's selection; true when GTK took it.
// Main thread.
bool copy_to_clipboard(std::string_view text);

}  // namespace desktop

// The shell's own managed states.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

#include "common/guarded.hpp"
#include "desktop/float_mode.hpp"
#include "desktop/web_downloads.hpp"

namespace app {

// The main window's geometry and states saved while it is in float mode.
using FloatState = desktop::FloatState;

struct DesktopState {
  // Present exactly while the main window is in float mode.
  desktop::FloatSlot float_state;
  common::Guarded<double> current_opacity{1.0};
  // Canonical paths of the installers downloaded in this run.
  common::Guarded<std::set<std::filesystem::path>> installers;
  // The main web view's downloads in progress; set when the main window is created.
  std::shared_ptr<desktop::WebDownloads> browser_downloads;
};

// Camera and microphone permission flags requested by the page.
struct MediaPermissions {
  std::atomic<bool> camera{false};
  std::atomic<bool> microphone{false};
};

}  // namespace app

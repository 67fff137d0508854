// Window work that the desktop calls, float mode and the focus handling share.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "desktop/gui.hpp"

namespace desktop::platform {

inline constexpr std::string_view kOpacityRange = "透明度必须在 0 到 1 之间";

// Finds the window to work on, on the main thread; null when it is gone.
using WindowLookup = std::function<Window*()>;

// Sets the alpha of the window that `find` names. The alpha must be finite and between 0 and
// 1, both included (else kOpacityRange). On the main thread the alpha is applied before the
// call returns; from any other thread the work is queued for the main thread and not waited
// for. Fails with kMainLoopEnded when no main loop runs to take it. Any thread.
common::Status opacity(WindowLookup find, double alpha);

}  // namespace desktop::platform

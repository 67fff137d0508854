// The page shim: the script injected at document start into every frame, which defines
// window.__QVX_INTERNALS__ in frames of the app origin only (docs/ipc.md).
#pragma once

#include <string_view>

namespace desktop::ipc {

std::string_view page_shim();

}  // namespace desktop::ipc

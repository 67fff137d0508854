// What the app scheme serves: the embedded page when it is built into the executable, the
// placeholder page otherwise.
#pragma once

#include "context/context.hpp"

namespace app {

// Serves a request path of the app scheme; pure, any thread.
context::AssetResponse serve_page(std::string_view path);

}  // namespace app

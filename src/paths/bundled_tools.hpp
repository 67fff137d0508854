// The directory of the running executable, where the bundled `rg` search tool lies.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace paths::bundled_tools {

// The parent directory of /proc/self/exe. Fails with the system's error when the link cannot
// be read, and with "Missing application directory" for a path without a parent.
common::Result<std::filesystem::path> directory();

}  // namespace paths::bundled_tools

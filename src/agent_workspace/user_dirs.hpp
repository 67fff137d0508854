// The user's usual folders, as the XDG user-directories file names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace agent_workspace {

// The folder the user-directories file ("user-dirs.dirs" in $XDG_CONFIG_HOME, else in
// ~/.config) gives for `key` ("DESKTOP", "DOCUMENTS", "DOWNLOAD", ...), or `fallback` under
// the home folder when the file or the entry is missing. Values are "$HOME/<rest>" or
// absolute paths; anything else counts as missing. Nothing when the home folder is unknown.
std::optional<std::filesystem::path> user_directory(std::string_view key, std::string_view fallback);

}  // namespace agent_workspace

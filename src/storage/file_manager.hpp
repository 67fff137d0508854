// Showing a folder in the desktop's file manager.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace storage {

// Opens `directory` with the desktop's default handler for folders (GIO's default
// application for its file URI). Returns once the handler was started or refused; the
// failure text is GIO's message. May block on the session bus: call it from the blocking
// pool, never from the storage thread or the main thread.
common::Status open_in_file_manager(const std::filesystem::path& directory);

}  // namespace storage

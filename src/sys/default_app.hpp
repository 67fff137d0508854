// Opening a URI, file or folder with the user's default application for it, through GIO.
//
// The calls return once the application has been started or refused, which may take a round
// trip on the session bus: call them from a thread that may block (the blocking pool), never
// from the main thread while it must answer, or from a thread the main thread waits on.
// Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sys::default_app {

// Opens `uri` (such as "https://…" or "file:///…") with the default application for its
// scheme or content type. Fails with GIO's message, or with `fallback` when GIO gives none.
common::Status open_uri(const std::string& uri, std::string_view fallback);

// Opens the file or folder at the absolute path `path` through its file URI, as open_uri().
// A path that has no file URI (a relative one) fails the same way.
common::Status open_path(const std::filesystem::path& path, std::string_view fallback);

}  // namespace sys::default_app

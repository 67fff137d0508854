// Where the application keeps its data, configuration and cache.
//
// The base directories follow the XDG base-directory rules (XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME when set to absolute paths, else ~/.local/share, ~/.config, ~/.cache) joined
// with the application identifier. None of these calls creates a directory: callers create
// what they write into. Any thread may call them; they read the environment on every call.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace paths::app_paths {

inline constexpr std::string_view kIdentifier = "ai.quorvane.desktop";

// The user's home directory ($HOME, else the account database). Fails when neither names one.
common::Result<std::filesystem::path> home_directory();

// <data home>/ai.quorvane.desktop
common::Result<std::filesystem::path> app_data_directory();
// <config home>/ai.quorvane.desktop
common::Result<std::filesystem::path> config_directory();
// <cache home>/ai.quorvane.desktop: the application cache directory, nothing joined.
common::Result<std::filesystem::path> cache_directory();
// <app data>/data: the default chat-database directory.
common::Result<std::filesystem::path> data_directory();
// <app data>/skills: the skill cache.
common::Result<std::filesystem::path> skills_directory();
// <app data>/runtime: downloaded runtimes, environment settings and the Node.js preload.
common::Result<std::filesystem::path> runtime_directory();
// <app data>/writes-in-flight: the journal of whole-file writes in flight (write_journal.hpp).
common::Result<std::filesystem::path> write_journal_directory();

}  // namespace paths::app_paths

// Where the application keeps its data, configuration and cache.
//
// The base directories follow the XDG base-directory rules (XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME when set to absolute paths, else ~/.local/share, ~/.config, ~/.cache) joined
// with the application identifier. None of the calls that name a directory creates it: callers
// create what they write into. Any thread may call them; they read the environment on every call.
//
// The user's data and settings are theirs alone: the application's folders are 0700 and its files
// 0600, whatever the umask. make_folders_private() creates the folders that way at start and
// narrows those an older version left wider; the modules narrow their own files at fixed names
// (narrow()) and create new ones owner-only. What lies deeper (installed runtimes, the skill
// cache) keeps the modes its writer gives it, behind the 0700 folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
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

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the folder `dir` with mode 0700 whatever the umask, and each missing folder above it
// the same way (as the XDG rules ask of a base directory), and narrows `dir` itself (narrow_at())
// when it exists wider. Folders above it that exist are left as they are. A link at `dir`'s own
// name (a folder the user moved elsewhere and linked) is neither followed nor changed, and that
// is not an error. Fails with the system's text when a folder cannot be created or opened.
common::Status private_folder(const std::filesystem::path& dir);

// Narrows the entry `name` of the folder open as `dir` to its owner: the group and other
// permission bits (and the set-id and sticky bits) are removed from a regular file or a folder
// of this user that has any. The entry is looked at through a descriptor opened with O_PATH |
// O_NOFOLLOW and changed through that descriptor: nothing is read, nothing planted at the name
// (a link, a FIFO, a device) is followed, opened or changed. It is not an error if the entry is
// missing, of another kind or of another owner; other failures give the system's text.
common::Status narrow_at(int dir, const std::string& name);
// narrow_at() of the last component of `path` in its folder (links above it are followed).
common::Status narrow(const std::filesystem::path& path);

// The application's own folders, each through private_folder(): the data, configuration and
// cache directories, and "data", "runtime", "skills" and "writes-in-flight" in the data
// directory. Every folder is tried; fails with the first failure's text.
common::Status make_folders_private();

}  // namespace paths::app_paths

// The application's own JSON files: read whole, and never seen half-written.
//
// The calls keep no state and take no locks; callers that may write the same target from
// several threads serialise those writes themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace paths::files {

// The display text of an I/O error: "<system message> (os error N)".
std::string err(const std::error_code& ec);

// The temporary name that write_json writes through: the target's extension replaced by
// "json.tmp" ("projects.json" → "projects.json.tmp"); a name without an extension gets
// ".json.tmp" appended.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `value` as compact JSON (common::json::write) to `target` atomically: creates the
// parent directories (mode 0777 before umask), writes the temporary file (0666 before umask),
// flushes its data, renames it over the target and flushes the directory. A reader sees the
// old complete file or the new complete file. On failure the target is unchanged (the
// temporary file may remain and is overwritten by the next write).
common::Status write_json(const std::filesystem::path& target, const boost::json::value& value);

// Reads and parses the JSON file at `path`. Answers nothing when the file's metadata cannot
// be read (no such file, for example). A file that is present but not a regular file (a
// FIFO, a device, a folder) fails with the system's error text without blocking; a read
// error answers its text and a file that is not JSON the parser's text.
common::Result<std::optional<boost::json::value>> read_json(const std::filesystem::path& path);

// Gives the file `source` the name `target` only if that name is free (a hard link, then the
// source name is removed). Never overwrites: an existing target fails with the system's
// file-exists error (os error 17) and both files stay as they were. Both must lie on one file
// system.
common::Status publish_new(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace paths::files

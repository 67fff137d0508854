// Reading the small JSON files the application keeps for itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace project_paths {

// Reads and parses the JSON file at `path`. Answers nothing when the file's metadata cannot
// be read (no such file, for example). A file that is present but not a regular file (a
// FIFO, a device, a folder) fails with the system's error text without blocking; a read
// error answers its text and a file that is not JSON the parser's text.
common::Result<std::optional<boost::json::value>> read_json_file(const std::filesystem::path& path);

}  // namespace project_paths

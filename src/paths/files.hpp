// The application's own JSON files: read whole, and never seen half-written.
//
// The calls keep no state and take no locks; callers that may write the same target from
// several threads serialise those writes themselves.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
// flushes its data, gives it the mode, owner and group of the file it replaces, renames it over
// the target and flushes the directory. A reader sees the old complete file or the new complete
// file. On failure the target is unchanged and the temporary file is removed; one left by a
// process killed while writing is removed by sweep_temporaries() at the next start.
common::Status write_json(const std::filesystem::path& target, const boost::json::value& value);

// One whole-file write through replace_file().
struct Replacement {
  // The folder that holds the target (any descriptor of it, O_PATH included) and the target's
  // name in it (one component).
  int dir = -1;
  std::string_view name;
  // The current target, open (for writing when `in_place_allowed`), or -1 when there is none.
  // Its mode, owner and group are given to the new file.
  int existing = -1;
  // The temporary's name in `dir`, created or truncated; empty: a fresh name of
  // temporary_name(), created new.
  std::string_view temporary;
  // Where the target cannot be replaced without changing what it is, write into it in place
  // instead (see replace_file()).
  bool in_place_allowed = false;
  // Flush `dir` after the rename, so the new name itself survives a power loss.
  bool sync_folder = false;
};

// A fresh hidden name for the temporary of `name`: "." + `name` (its first 200 bytes) +
// ".quorvane-" + 16 random hexadecimal digits + ".tmp". kTemporaryMarker finds these names.
std::string temporary_name(std::string_view name);
inline constexpr std::string_view kTemporaryMarker = ".quorvane-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Replaces the content of the file `r.name` in `r.dir` by `bytes` so that no reader and no crash
// ever sees anything but the old complete file or the new complete one: writes a temporary file
// beside it (mode 0666 before the umask), flushes its data, gives it the mode (permission bits),
// owner and group of `r.existing`, and renames it over the target. A new file therefore appears
// only complete. On every failure the temporary is removed and the target is as it was; the
// text is that of the first failing step.
//
// With `r.in_place_allowed`, a target that the rename would change in what it is is written in
// place through `r.existing`, as editors do: a target with other hard links (they would keep the
// old content), one whose owner or group this process cannot give a new file, and one in a
// folder where this process may not create the temporary or replace the target (a sticky
// folder). Its new size is reserved first, so a full disk fails before a byte of the old content
// is overwritten.
common::Status replace_file(const Replacement& r, std::string_view bytes);

// Reads and parses the JSON file at `path`. Answers nothing when the file's metadata cannot
// be read (no such file, for example). A file that is present but not a regular file (a
// FIFO, a device, a folder) fails with the system's error text without blocking; a read
// error answers its text and a file that is not JSON the parser's text.
common::Result<std::optional<boost::json::value>> read_json(const std::filesystem::path& path);

// Removes what a killed write_json() may have left in `folder`: every regular file (not a link)
// named "<name>.json.tmp" for which "<name>.json" names a target of `targets`. Answers how many
// were removed; a missing folder removes none. Errors are ignored (a file that stays is tried
// again at the next start). Call only while no write_json() to those targets can run.
std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              std::initializer_list<std::string_view> targets);

// Gives the file `source` the name `target` only if that name is free (a hard link, then the
// source name is removed). Never overwrites: an existing target fails with the system's
// file-exists error (os error 17) and both files stay as they were. Both must lie on one file
// system.
common::Status publish_new(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace paths::files

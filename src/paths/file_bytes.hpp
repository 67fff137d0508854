// The byte-level pieces of a whole-file write that the write journal shares with replace_file()
// (paths/files.hpp): the names of temporaries and backups, and the copy of one file's content into
// another. They keep no state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace paths::files {

// A fresh hidden name for the temporary (or the backup) of `name`: "." + `name` (its first 200
// bytes) + ".quorvane-" + 16 random hexadecimal digits + ".tmp".
std::string temporary_name(std::string_view name);
inline constexpr std::string_view kTemporaryMarker = ".quorvane-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Makes the open regular file `to` hold what the open regular file `from` holds, both from their
// start and read and written by offset (`from`'s file position is moved, `to`'s is not used), in
// pieces of a fixed size: the memory a copy takes does not grow with the file. Only the data of
// `from` is copied, each piece to its own offset (copy_file_range where the kernel copies between
// the two, else read and written through one buffer), and the size is set last, so a hole of
// `from` stays a hole in `to` (SEEK_DATA / SEEK_HOLE; a file system that cannot tell its holes
// has them copied as zeros). What `to` holds from the first hole of `from` on is cut away before
// the copy. `to`'s data is flushed (fdatasync). On failure (the first failing step's text) `to`
// may be cut short or hold part of `from`: a caller that copies back into a file it must not
// lose keeps `from` until the copy succeeded. Nothing of `from` but its position changes.
common::Status copy_content(int from, int to);

}  // namespace paths::files

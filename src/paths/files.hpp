// The application's own JSON files: read whole, and never seen half-written.
//
// The calls keep no state and take no locks; callers that may write the same target from
// several threads serialise those writes themselves.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "paths/file_bytes.hpp"

namespace paths::files {

// The display text of an I/O error: "<system message> (os error N)".
std::string err(const std::error_code& ec);

// The fixed temporary name "<target>.json.tmp" that JSON files of this application were once
// written through (the target's extension replaced by "json.tmp"; ".json.tmp" appended to a
// name without one). Nothing writes it any more; sweep_temporaries() removes what stands there.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `value` as compact JSON (common::json::write) to `target` atomically: creates the
// parent directories (mode 0777 before umask), then replaces the file through replace_file()
// (a temporary of a fresh temporary_name(), flushed, renamed over the target, the folder
// flushed). A new target is narrowed to its owner once it is in place (app_paths::narrow_at(): 0600
// under any usual umask; the application's files are the user's alone), a replaced one keeps its
// mode, owner and group. A reader sees the old complete file or the new complete file. On failure
// the target is unchanged and the temporary is removed; one left by a process killed while writing
// is removed at the next start (write_journal).
common::Status write_json(const std::filesystem::path& target, const boost::json::value& value);

// One whole-file write through replace_file().
struct Replacement {
  // The folder that holds the target (any descriptor of it, O_PATH included) and the target's
  // name in it (one component).
  int dir = -1;
  std::string_view name;
  // The current target, open (for reading and writing when `in_place_allowed`; for writing
  // only is enough when it cannot be read), or -1 when there is none. Its mode, owner and group
  // are given to the new file.
  int existing = -1;
  // Where the target cannot be replaced without changing what it is, write into it in place
  // instead (see replace_file()).
  bool in_place_allowed = false;
  // Flush `dir` after the rename, so the new name itself survives a power loss.
  bool sync_folder = false;
  // The mode of a new target (no `existing`); 0: 0666 less the umask.
  mode_t new_mode = 0;
};

// Replaces the content of the file `r.name` in `r.dir` by `bytes` so that no reader and no crash
// ever sees anything but the old complete file or the new complete one, and no other account
// ever reads the new content through the temporary:
//  - the temporary gets a fresh temporary_name(), is created with O_EXCL | O_NOFOLLOW and mode
//    0600 (nothing planted at a name is ever opened or followed), is written, given the mode
//    (permission bits), owner and group of `r.existing` (a new file: 0666 less the umask) only
//    once its content is written, flushed, and renamed over the target. A new file therefore
//    appears only complete.
//  - the write is recorded in the write journal (paths/write_journal.hpp) before the temporary
//    is created, so that a start after a kill removes the temporary.
// On every failure the temporary is removed and the target is as it was; the text is that of
// the first failing step.
//
// With `r.in_place_allowed`, a target that the rename would change in what it is is written in
// place through `r.existing`, as editors do: a target with other hard links (they would keep the
// old content), one whose owner or group this process cannot give a new file, and one in a
// folder where this process may not create the temporary or replace the target (a sticky
// folder). The old content is first copied (copy_content(): in pieces, its holes kept) to an
// owner-only backup beside the target (in the journal folder where the target's folder takes no
// new file; with the journal off, there, in an unnamed file of memory, memfd) and flushed; then
// the new size is reserved (a full disk fails before a byte of the old content is overwritten)
// and the bytes are written. A write that fails midway copies the old content back from the
// backup at once (a copy back that fails too keeps the backup and its journal entry, so the next
// start puts it back); a write killed midway gets it back at the next start (write_journal)
// when the kill left it torn (one holding the whole new content is complete), unless the target
// was changed after the kill: then it keeps that change and the backup is kept for the user. The
// backup is removed when the write ends. A target this process cannot read is not written in
// place (the error of its opening for reading). Before anything changes, the waiting journal
// entries of the very file written (whatever name it is reached by) are retired, so that no later
// start or session writes into it; a write in place whose entry cannot be retired fails with a
// text that names the file and says what to do.
common::Status replace_file(const Replacement& r, std::string_view bytes);

// Writes `bytes` into the open regular file `fd` from its start, cuts it there and flushes its
// data. The new size is reserved before the first byte is written, so a full disk leaves the
// old content whole.
common::Status write_in_place(int fd, std::string_view bytes);

// Reads and parses the JSON file at `path`. Answers nothing when the file's metadata cannot
// be read (no such file, for example). A file that is present but not a regular file (a
// FIFO, a device, a folder) fails with the system's error text without blocking; a read
// error answers its text and a file that is not JSON the parser's text.
common::Result<std::optional<boost::json::value>> read_json(const std::filesystem::path& path);

// Removes what stands at the fixed temporary names (temporary_path()) of `targets` in `folder`,
// whatever it is (a file, a link, a FIFO; never followed or opened, only its name is removed; a
// folder stays). Answers how many were removed; a missing folder removes none. Errors are ignored.
std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              std::initializer_list<std::string_view> targets);

// Gives the file `source` the name `target` only if that name is free (a hard link, then the
// source name is removed). Never overwrites: an existing target fails with the system's
// file-exists error (os error 17) and both files stay as they were. Both must lie on one file
// system.
common::Status publish_new(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace paths::files

// How the write journal settles one entry of a write whose writer is gone, and the entries of one
// folder of entry files. Internal to the journal (write_journal.hpp gives the rules).
//
// A temporary or backup is used (removed, copied back, kept) only when what stands at its name,
// opened without following a link, is the very file the write made: a regular file of the
// device, inode and owner the entry recorded once it was created (where not recorded: a regular
// file of this user with one link); anything else is left unused and in place, and one line on
// the standard error names it. An entry is done only when its target was restored, needs nothing
// (it holds its old content, or its whole new content), or its old content was kept under a
// visible name that one line on the standard error gives; an entry of a complete backup whose
// folder is not found by its device and inode waits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "paths/journal_record.hpp"

namespace paths::write_journal {

// What a replay, or a settling of waiting entries, did.
struct Replayed {
  std::size_t entries = 0;      // entries of dead writes handled and removed
  std::size_t temporaries = 0;  // temporaries removed
  std::size_t restored = 0;     // targets given their old content back
  std::size_t kept = 0;         // backups kept for the user under a name of their own
  std::size_t set_aside = 0;    // entries moved to "waiting": not settled now (folder away, or
                                // the restore failed)
  std::size_t read = 0;         // entry files read (those of waiting folders only once back)
  std::size_t tried = 0;        // waiting groups whose folder was tried (at most kTriesPerStart)
  std::size_t waiting = 0;      // waiting groups left after it
};

enum class Settled { kDone, kKeep, kWait };

// The suffixes of entry files: one being written or waiting, and one retired (its target was
// written in place since: it is never restored, see settle()).
inline constexpr std::string_view kEntrySuffix = ".write";
inline constexpr std::string_view kRetiredSuffix = ".retired";

// Settles the entry `r`. `found` is an open descriptor of its folder when the caller found it by
// its device and inode, or -1: the folder is then opened by its recorded path and counts only
// when its device and inode match. A `retired` entry's target is never written: a torn one keeps
// what it holds and its backup is kept; one holding anything else keeps it and the backup goes.
// kWait: the folder is away; kKeep: a step failed that may succeed later.
Settled settle(const Record& r, int journal_folder, bool retired, int found, Replayed& done);

// One entry file left by settle_entries().
struct Unsettled {
  std::string name;
  Record record;
};

// Settles every entry file in `folder` (the journal folder, or a waiting group of it) whose writer
// is gone (its lock is free), removing those done; `found` as for settle(). Answers those left
// unsettled; `live` counts those of a live writer. An unreadable entry is removed; a name that is
// not a regular file is removed without touching anything it names.
std::vector<Unsettled> settle_entries(int folder, int journal_folder, int found, Replayed& done,
                                      std::size_t& live);

// Runs work(0) ... work(n - 1) on a few threads at once, when n is large enough to be worth it
// (otherwise not at all): reads ahead of a replay, so that a start after a reboot (nothing of the
// journal in the page cache) waits for many reads together rather than one by one. The work only
// reads; every decision is taken afterwards, in order, on the caller's thread.
void in_parallel(std::size_t n, const std::function<void(std::size_t)>& work);

// The entry names (of both suffixes) in the open folder `folder`; with `all`, every name but "."
// and "..".
std::vector<std::string> names_in(int folder, bool all = false);

}  // namespace paths::write_journal

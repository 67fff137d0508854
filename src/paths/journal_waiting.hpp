// The write journal's waiting entries: entries whose folder was away (or whose restore failed)
// when they were replayed, and how they are found again. Internal to the journal
// (write_journal.hpp gives the rules).
//
// A waiting entry lies in the journal's sub-folder "waiting/<device>-<inode>/" of its folder, under
// the name "<target device>-<target inode>-<entry name>": a group is known by its folder's identity,
// an entry by its target's. "waiting/index" (written under a fresh name and renamed over) lists
// every group's recorded path, the replay that last tried it and its entries, so that a start
// reads one file instead of a listing per group; the group's file "folder" names the path too,
// for an index that was lost. The process keeps the index in memory, with its entries by target,
// so that a write in place finds the entries of its very file in one hash lookup whatever name it
// came through (retire()).
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "paths/journal_identity.hpp"
#include "paths/journal_record.hpp"
#include "paths/journal_settle.hpp"

namespace paths::write_journal {

// The most waiting groups whose folder one replay tries to open: those tried longest ago first.
inline constexpr std::size_t kTriesPerStart = 256;

// Replays the journal folder `journal_folder`: settles its own entries whose writer is gone, sets
// aside into their group those that cannot be settled now, then tries the recorded paths of at
// most kTriesPerStart waiting groups (a group is settled when its path opens a folder of its
// device and inode). With `install`, the groups that wait after it become this process's (for
// retire() and settle_beneath()).
Replayed replay_journal(int journal_folder, bool install);

// Forgets this process's waiting groups (the journal was turned off).
void forget_waiting();

// Whether any waiting group is this process's: one atomic load.
bool any_waiting();

// Before a write in place changes a byte of the file `target`: every waiting entry of that file
// is retired (renamed "<...>.retired", the group folder flushed), so that no later settling ever
// writes into it; settling then keeps the old content under a name of its own when the target is
// torn, and drops it otherwise (the write makes the target whole). Costs one atomic load when
// nothing waits, one hash lookup when nothing of this file does. Fails with the system's text when
// an entry could not be retired: the write must not go on.
common::Status retire(int journal_folder, FileId target);

// Settles the waiting groups of the open folder `root` and of every folder beneath it: first by
// each group's recorded path (when it lies beneath `root`'s path and opens a folder of the group's
// device and inode), then, when groups of `root`'s device are left, by one walk of `root`'s
// folders (walk_folders()) matching their device and inode; a folder is walked once per process
// for a given group. One settling at a time.
void settle_beneath(int journal_folder, int root, Replayed& done);

// Moves the entry `name` of the journal folder (of the record `r`) into its folder's waiting
// group, recorded in the index first. False when it could not be moved (it stays where it is).
bool set_aside(int journal_folder, const std::string& name, const Record& r);

}  // namespace paths::write_journal

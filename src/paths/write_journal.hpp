// The journal of whole-file writes in flight: what a start may remove or restore after a write
// that was killed, and nothing else.
//
// Every write of replace_file() (paths/files.hpp) records, before it creates anything beside its
// target, one small entry file in the journal folder: the target's folder (its path with its
// device and inode), the target's name, the name of the temporary it writes through and, for a
// write in place, the name of the backup copy of the old content and the target's device and
// inode. The entry is removed when the write ends, whether it succeeded or failed. A write killed
// in between leaves its entry; the next start (replay()) then removes exactly the temporary the
// entry names and, for a write in place whose backup was complete, writes the old content back
// into the target (in place, so its other hard links see it too) before removing the backup.
// Nothing is looked for by pattern: user folders are only ever touched at the names an entry
// gives, and only in the folder it recorded (a folder or file that was swapped since, or a link
// put in its place, is left alone).
//
// What survives what: an entry is written before the temporary is created but not flushed to the
// disk; a process killed at any moment leaves it in the page cache, where the next start finds
// it. A power loss may lose an entry and so leave a temporary of a write through a temporary
// (never a damaged target: the temporary is flushed before it replaces the target). A write in
// place flushes its backup, the backup's folder, its entry and the journal folder before it
// changes a byte of the target, so its old content comes back after a power loss too.
//
// The journal is off until start() is called (the application calls it once, at start-up,
// before anything writes); without it writes behave the same, only a killed write is not
// cleaned up at the next start. Entries are locked (flock) by the process writing them; a replay
// leaves the entries of a live process alone, so a second process never undoes a running write.
// Any thread may call the functions here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace paths::write_journal {

// What a replay did.
struct Replayed {
  std::size_t entries = 0;      // entries of dead writes handled and removed
  std::size_t temporaries = 0;  // temporaries removed
  std::size_t restored = 0;     // targets given their old content back
};

// Opens the journal folder `folder` (created owner-only with its missing parents; it must be a
// folder of this process's user, not a link), replays what earlier runs left in it, and turns
// the journal on for every later write of this process. Fails, leaving the journal off, when the
// folder cannot be made or is not a private folder of this user.
common::Result<Replayed> start(const std::filesystem::path& folder);

// Turns the journal off for later writes (writes in flight finish with the journal they began
// with).
void stop();

// Handles every entry in `folder` whose writer is gone (see the file comment) and removes it.
// An entry whose folder cannot be opened now (an unmounted drive, for example) stays for the next
// replay; an unreadable entry is removed. A missing folder replays nothing.
Replayed replay(const std::filesystem::path& folder);

// One write in flight. Inert (every call succeeds and records nothing) when the journal is off.
// Removing it (the destructor) ends the write's record.
class Entry {
 public:
  // Records a write of `target` (one name) in the folder `dir` through the temporary `temporary`
  // (none when empty), before anything is created. Fails with the system's text when the journal
  // is on and the entry cannot be written.
  static common::Result<Entry> begin(int dir, std::string_view target,
                                     std::string_view temporary = {});

  Entry() = default;
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&&) = delete;
  ~Entry();

  bool active() const { return static_cast<bool>(file_); }
  // The journal folder, for a backup that cannot lie beside its target; -1 when inert.
  int folder() const { return journal_ ? journal_->get() : -1; }

  // The temporary the write creates next, named before it is created.
  common::Status name_temporary(std::string_view name);
  // The backup of a write in place, named before it is created: in the target's folder, or in
  // the journal folder when `in_journal`; `target` is the target's status.
  common::Status name_backup(std::string_view name, bool in_journal, const struct stat& target);
  // The backup is complete and flushed: from now on a replay restores it. Flushes the entry and
  // the journal folder.
  common::Status backup_ready();
  // Leaves the entry for the next start's replay (a write in place whose old content could not
  // be put back now).
  void keep();

 private:
  common::Status rewrite();

  std::shared_ptr<const common::Fd> journal_;
  common::Fd file_;
  std::string name_;
  std::string record_;  // the fields up to the temporary
  std::string temporary_;
  std::string backup_;  // the backup fields, when a backup was named
  std::size_t written_ = 0;  // the size of the record in the file
  bool ready_ = false;
};

}  // namespace paths::write_journal

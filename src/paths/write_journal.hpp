// The journal of whole-file writes in flight: what a start may remove or restore after a write
// that was killed, and nothing else.
//
// Every write of replace_file() (paths/files.hpp) records, before it creates anything beside its
// target, one small entry file in the journal folder (journal_record.hpp: the target's folder by
// path, device and inode, the target's name, the temporary it writes through and, for a write in
// place, the backup of the old content, the target's device and inode, and what the write gives
// the target). The entry is removed when the write ends, whether it succeeded or failed. A write
// killed in between leaves its entry; the next start (replay()) settles it (journal_settle.hpp):
// it removes exactly the temporary the entry names and, for a write in place whose backup was
// complete, decides by what the target holds (journal_rule.hpp): its old content or the whole new
// content need nothing; a torn target gets its old content back, in place, so its other hard links
// see it too; a target changed after the kill keeps what it holds and the old content is kept under
// "<target>.quorvane-kept-<16 random hexadecimal digits>", created exclusively, and one line on the
// standard error names both. Nothing is looked for by pattern: user folders are only touched at the
// names an entry gives, in the folder it recorded, found by its device and inode.
//
// The rules (docs/design.md, "The write journal"):
//  - A write that answered true is never changed afterwards by a settle or a start, whatever path
//    it came through: a target holding the whole new content is never restored, and a write in
//    place retires the waiting entries of its very file (by device and inode) before its first byte
//    changes (before_write()), whatever name or folder it came through.
//  - An entry ends only with its target whole or its old content kept under a name the standard
//    error gives; a recorded path that opens another folder means the folder is away: the entry
//    waits ("waiting", journal_waiting.hpp) until a start finds the folder at its recorded path or
//    a session opening a folder above it finds it by its device and inode (settle_waiting()).
//  - No name another account can create decides whether the old content can be kept, and no write
//    waits for or is refused because of another file's entry.
//
// What survives what: an entry is written before the temporary is created but not flushed; a
// process killed at any moment leaves it in the page cache, where the next start finds it. A write
// in place flushes its backup, the backup's folder, its entry and the journal folder before it
// changes a byte of the target, so its old content comes back after a power loss too.
//
// The journal is off until start() is called (the application calls it once, at start-up, before
// anything writes); without it writes behave the same, only a killed write is not cleaned up at the
// next start. Entries are locked (flock) by the process writing them; a replay leaves the entries
// of a live process alone. Any thread may call the functions here.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "paths/journal_record.hpp"
#include "paths/journal_settle.hpp"
#include "paths/journal_waiting.hpp"

namespace paths::write_journal {

// Opens the journal folder `folder` (created owner-only with its missing parents; it must be a
// folder of this process's user, not a link), replays what earlier runs left in it, and turns
// the journal on for every later write of this process. Fails, leaving the journal off, when the
// folder cannot be made or is not a private folder of this user.
common::Result<Replayed> start(const std::filesystem::path& folder);

// Like start(), but the replay runs on a thread of its own, so that a start does not wait for a
// large journal: the journal is on when it returns, and every write, retire and settle of this
// process (Entry::begin(), before_write(), settle_waiting()) waits until the replay has ended, so
// none runs before the entries earlier runs left are settled. The replay reports on the standard
// error as start()'s does. The process's exit waits for a replay still running (it may be killed
// at any moment: a later start goes on from where it was).
common::Status start_in_background(const std::filesystem::path& folder);

// Before a write changes or replaces the open file of status `target`: retires the waiting entries
// of that very file, so that no settle or start ever writes into it afterwards. Costs one atomic
// load when nothing waits. It is not an error if none waits or the journal is off. Fails with the
// system's text when an entry could not be retired: a write in place must not go on.
common::Status before_write(const struct stat& target);

// Settles now the waiting entries of the folder `folder` (an absolute path) and of every folder
// beneath it, wherever they now lie (found by device and inode): the application calls it when a
// session opens a project folder, so that a file a killed write left torn is whole again while the
// user works. Entries whose folder is still not found keep waiting. Does nothing when the journal
// is off.
Replayed settle_waiting(const std::filesystem::path& folder);

// Turns the journal off for later writes (writes in flight finish with the journal they began
// with).
void stop();

// Handles every entry in `folder` whose writer is gone (see the file comment) and removes it.
// An entry whose folder is not found now waits, set aside, for a replay or a session that finds
// it; an unreadable entry is removed. A missing folder replays nothing.
Replayed replay(const std::filesystem::path& folder);

// One write in flight. Inert (every call succeeds and records nothing) when the journal is off.
// Removing it (the destructor) ends the write's record.
class Entry {
 public:
  // Records a write of `target` (one name) in the folder `dir` through the temporary `temporary`
  // (none when empty), before anything is created. Fails, with a text that says why, when the
  // journal is on and the entry cannot be written (its folder's path cannot be found, for one).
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
  // The temporary named last was created as `fd`: records its device, inode and owner.
  common::Status made_temporary(int fd);
  // The backup named last was created as `fd`: records its device, inode and owner.
  common::Status made_backup(int fd);
  // The backup of a write in place, named before it is created: in the target's folder, or in
  // the journal folder when `in_journal`; `target` is the target's status.
  common::Status name_backup(std::string_view name, bool in_journal, const struct stat& target);
  // What the write in place gives a target of `old_size` bytes: `bytes`. Recorded with the
  // backup's name and flushed by backup_ready(), before the target's first byte changes.
  void expect(std::string_view bytes, std::uint64_t old_size);
  // The backup is complete and flushed: from now on a replay restores it (when the target is
  // still one the write left torn). Flushes the entry and the journal folder.
  common::Status backup_ready();
  // Leaves the entry for the next start's replay, as a kill would.
  void keep();
  // Leaves the entry waiting (a write in place whose old content could not be put back now): set
  // aside into its folder's waiting group, settled by a later start or session.
  void wait();

 private:
  // Appends the record as it stands now after the last one.
  common::Status append();

  std::shared_ptr<const common::Fd> journal_;
  common::Fd file_;
  std::string name_;
  Record record_;
  std::size_t written_ = 0;  // the size of the records in the file
};

}  // namespace paths::write_journal

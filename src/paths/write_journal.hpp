// The journal of whole-file writes in flight: what a start may remove or restore after a write
// that was killed, and nothing else.
//
// Every write of replace_file() (paths/files.hpp) records, before it creates anything beside its
// target, one small entry file in the journal folder (Records: the target's folder, its path
// with its device and inode, the target's name, the name of the temporary it writes through and,
// for a write in place, the name of the backup copy of the old content, the target's device and
// inode, and what the target may hold while the write is cut: see below). A record is never
// written over: each change of it appends the whole record anew, and the last whole record of an
// entry counts, so a kill that cuts the append (the kernel stops a write between pages) leaves
// the record before it, which was true until the step the new one announces. The entry is removed
// when the write ends, whether it succeeded or failed. A write killed in between leaves its
// entry; the next start (replay()) then removes exactly the temporary the entry names and, for a
// write in place whose backup was complete, writes the old content back into the target (in
// place, so its other hard links see it too) before removing the backup. Nothing is looked for
// by pattern: user folders are only ever touched at the names an entry gives, and only in the
// folder it recorded (a folder or file that was swapped since, or a link put in its place, is
// left alone). A temporary or backup is used (removed, copied back, kept) only when what stands
// at its name, opened without following a link, is the very file the write made: a regular
// file of the device, inode and owner the entry recorded once it was created; anything else is
// left unused and in place, the target as it is, and one line on the standard error names it.
//
// A restore never undoes a later change. Before the target's first byte changes, a write in
// place records the old size (that of its backup), the new size and a digest of every piece of
// the new content, the pieces cut at every 4 KiB page boundary and at both sizes. A kill cuts
// the write (or a restore of the old content) between pages, so the target can then only be a
// size between the old one and the new one (or, in a restore, down to the backup's first hole)
// whose every piece is the old content's (zeros past the old end), the new content's (by its
// digest), or zeros past the smaller size (space reserved for the write). Only such a target is
// restored. Any other one — another program
// wrote it after the kill (a shell's ">", an editor writing in place, a write through its other
// hard link), or it was replaced, removed or cut inside a page — keeps what it holds, and the
// backup is kept under a name of its own, "<target>.quorvane-kept" (then "-2", "-3", ...; created
// without replacing anything), beside the target or, when the backup had to lie in the journal
// folder, in its sub-folder "kept"; one line on the standard error names the target and the kept
// copy (never their content). An entry an older build wrote records nothing of what its write
// leaves: its target is never written; its backup is removed when the target holds exactly the
// old content, and kept as above otherwise.
//
// An entry whose folder cannot be opened now (an unmounted drive), or whose restore failed, is
// set aside into the journal's sub-folder "waiting", grouped by that folder ("<device>-<inode>",
// with a file "folder" naming its path). A waiting entry is settled before any later write to its
// folder changes anything (replace_file() calls settle_folder() first, and fails when it
// cannot), and when a session opens the folder again (settle_waiting()): a write that
// succeeded is never undone by a later start. A replay tries the folders of at most
// kTriesPerStart groups (those tried longest ago first; the index "waiting/index" names each
// group's path and when it was last tried) and reads a group's entries only when its folder can
// be opened again, so groups that wait for ever cost a start a listing and one file read.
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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace paths::write_journal {

// One entry: what a write in flight records, written and read only through serialize() and
// parse().
struct Record {
  enum class Place { kNone, kBeside, kInJournal };

  std::string folder;  // the target's folder, an absolute path
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string target;     // one name in `folder`
  std::string temporary;  // the temporary's name, or empty
  Place backup_place = Place::kNone;
  std::string backup;  // the backup's name, or empty
  dev_t target_dev = 0;
  ino_t target_ino = 0;
  bool ready = false;  // the backup is complete and flushed
  // What a cut of the write in place may leave (see the file comment); absent (false) in an
  // entry of an older build and in one of a write through a temporary.
  bool expected = false;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::vector<std::uint64_t> digests;  // one per piece of the new content, in order
  // The file a write made (the temporary, the backup), as it was made: a file at its name is used
  // only when it is this one. Unknown in an entry of an older build and when the kill came
  // between the file's creation and its record.
  struct Made {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
  };
  Made temporary_made;
  Made backup_made;

  // One record's bytes; an entry file holds one or more of them, one after the other.
  std::string serialize() const;
  // The last whole record of an entry file's bytes (of this version, whose last record may be
  // cut, or of an older build); nothing when they are not an entry.
  static std::optional<Record> parse(std::string_view text);
};

// What a replay did.
struct Replayed {
  std::size_t entries = 0;      // entries of dead writes handled and removed
  std::size_t temporaries = 0;  // temporaries removed
  std::size_t restored = 0;     // targets given their old content back
  std::size_t kept = 0;         // backups kept for the user: their target changed after the kill
  std::size_t set_aside = 0;    // entries moved to "waiting": not settled now (folder away, or
                                // the restore failed)
  std::size_t read = 0;         // entry files read (those of waiting folders only once back)
  std::size_t tried = 0;        // waiting groups whose folder was tried (at most kTriesPerStart)
  std::size_t waiting = 0;      // waiting groups left after it
};

// The most waiting groups whose folder one replay tries to open: those tried longest ago first.
inline constexpr std::size_t kTriesPerStart = 256;

// Opens the journal folder `folder` (created owner-only with its missing parents; it must be a
// folder of this process's user, not a link), replays what earlier runs left in it, and turns
// the journal on for every later write of this process. Fails, leaving the journal off, when the
// folder cannot be made or is not a private folder of this user.
common::Result<Replayed> start(const std::filesystem::path& folder);

// Settles the waiting entries of the open folder `dir` (any descriptor of it) before a write to
// it changes anything: replace_file() calls it first. It is not an error if none waits (the
// common case costs one atomic load). Fails, with the system's text or
// "此文件夹中一次被中断的写入尚未恢复，暂不能写入", when one cannot be settled now: the write must
// not go on, or a later start could undo it.
common::Status settle_folder(int dir);

// Settles now the waiting groups of `folder` (an absolute path as the kernel gives it) and of
// every folder beneath it whose folder can be opened again: the application calls it when a
// session opens a project folder, so that a file a killed write left half-written is whole again
// while the user works. Groups whose folder is still away keep waiting. Does nothing when the
// journal is off.
Replayed settle_waiting(const std::filesystem::path& folder);

// Turns the journal off for later writes (writes in flight finish with the journal they began
// with).
void stop();

// Handles every entry in `folder` whose writer is gone (see the file comment) and removes it.
// An entry whose folder cannot be opened now (an unmounted drive, for example) waits, set aside,
// for a replay that can open the folder; an unreadable entry is removed. A missing folder
// replays nothing.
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
  // still one the write left). Flushes the entry and the journal folder.
  common::Status backup_ready();
  // Leaves the entry for the next start's replay, as a kill would.
  void keep();
  // Leaves the entry to be settled before any later write to its folder (and at a later start):
  // a write in place whose old content could not be put back now. Set aside into the folder's
  // waiting group, so that a later write, whatever its bytes, is never undone by it.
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

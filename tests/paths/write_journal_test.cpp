// The write journal's replay: it removes or restores exactly what its entries name, only in the
// folder they recorded, never undoes a later change, and bounds what entries of folders away cost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/files.hpp"
#include "common/fd.hpp"
#include "journal_folder.hpp"
#include "journal_steps.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::names_in;
using test_support::read_file;

using paths_test::content;
using paths_test::Folder;
using paths_test::killed_writer;
using paths_test::put;
using paths_test::replace;
using paths_test::Step;
using paths_test::write_in_place_until;

// A writer that records its write and creates the temporary it named, then dies.
void begin_and_die(const fs::path& folder, const std::string& target, const std::string& temporary) {
  common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto entry = paths::write_journal::Entry::begin(dir.get(), target, temporary);
  if (!entry || !entry->active()) ::_exit(4);
  common::Fd made(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!made) ::_exit(5);
  ::_exit(0);
}

// The replay removes the temporary an entry names in the folder it recorded, and nothing in a
// folder that was swapped or replaced by a link since; an entry of a live writer is left alone.
TEST(WriteJournal, ReplayRemovesOnlyWhatItsEntriesName) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const std::string temporary = paths::files::temporary_name("a.txt");
  struct Case {
    const char* name;
    const char* after;  // what happens to the folder after the kill
    bool removed;       // the temporary at the recorded path is gone after the replay
  };
  const Case cases[] = {
      {"plain", "", true},
      {"swapped", "swap", false},
      {"linked", "link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = base.path() / c.name;
    put(folder / "a.txt", "content");
    killed_writer(journal, [&] { begin_and_die(folder, "a.txt", temporary); });
    ASSERT_TRUE(fs::exists(folder / temporary));
    const std::string after = c.after;
    const fs::path elsewhere = base.path() / (std::string(c.name) + "-moved");
    if (after == "swap") {
      fs::rename(folder, elsewhere);
      put(folder / temporary, "a look-alike in another folder");
    }
    if (after == "link") {
      fs::rename(folder, elsewhere);
      fs::create_directory_symlink(elsewhere, folder);
    }
    const auto replayed = paths::write_journal::replay(journal);
    EXPECT_EQ(replayed.temporaries, c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(folder / temporary), !c.removed);
    if (after == "link") {
      EXPECT_TRUE(fs::exists(elsewhere / temporary));
    }
    EXPECT_TRUE(names_in(journal).empty());
  }

  // A live writer's entry: its temporary stays, its entry too.
  const fs::path live = base.path() / "live";
  put(live / "a.txt", "content");
  ASSERT_TRUE(paths::write_journal::start(journal));
  common::Fd dir(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto entry = paths::write_journal::Entry::begin(dir.get(), "a.txt", temporary);
  ASSERT_TRUE(entry && entry->active());
  put(live / temporary, "being written");
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(paths::write_journal::replay(journal).temporaries == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(live / temporary));
  EXPECT_EQ(names_in(journal).size(), 1u);
}

// A write in place killed after its backup was complete gets its old content back, into the
// same file (its other names see it); one killed while the backup was written keeps the target
// as it was and loses the partial backup.
TEST(WriteJournal, ReplayPutsBackTheOldContentOfAWriteInPlace) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "backup complete" : "backup partial");
    std::error_code ec;
    fs::remove_all(folder, ec);
    put(folder / "shared.txt", "old content, whole\n");
    fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
    const std::string backup = paths::files::temporary_name("shared.txt");
    killed_writer(journal, [&] {
      common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      common::Fd target(::openat(dir.get(), "shared.txt", O_RDWR));
      struct stat st {};
      ::fstat(target.get(), &st);
      auto entry = paths::write_journal::Entry::begin(dir.get(), "shared.txt");
      if (!entry) ::_exit(4);
      entry->expect("new", static_cast<std::uint64_t>(st.st_size));
      if (!entry->name_backup(backup, false, st)) ::_exit(4);
      common::Fd copy(::openat(dir.get(), backup.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      const std::string old = ready ? "old content, whole\n" : "old con";
      if (::write(copy.get(), old.data(), old.size()) < 0) ::_exit(5);
      if (ready && !entry->backup_ready()) ::_exit(6);
      // Cut midway.
      if (ready && ::ftruncate(target.get(), 3) != 0) ::_exit(7);
      ::_exit(0);
    });
    const auto replayed = paths::write_journal::replay(journal);
    EXPECT_EQ(replayed.restored, ready ? 1u : 0u);
    EXPECT_EQ(read_file(folder / "shared.txt"), "old content, whole\n");
    EXPECT_EQ(read_file(folder / "other.txt"), "old content, whole\n");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.txt", "shared.txt"}));
    EXPECT_TRUE(names_in(journal).empty());
  }
}

// A write in place killed at any of its steps: when nothing touched the target after the kill,
// the replay gives it its old content back (through both of its names); when another program
// rewrote it in place after the kill, it keeps that later content, and the old content is kept
// under "<name>.quorvane-kept-<16 random digits>" (a link at the name earlier builds used is not
// followed or replaced) beside it, or in the journal's "kept" folder when the backup lay there,
// and a line on the standard error names both. A target the kill left with the whole new content
// is complete and keeps it; one that still holds its old content needs nothing.
TEST(WriteJournal, ARestoreNeverUndoesALaterChange) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  const std::string later = "a later change, by another program\n";
  struct Size {
    const char* name;
    std::size_t old_size, new_size;
  };
  const Size sizes[] = {{"growing", 10000, 23000}, {"shrinking", 23000, 10000}};
  const std::pair<Step, const char*> steps[] = {{Step::kBackupPartial, "backup partial"},
                                                {Step::kBackupReady, "backup ready"},
                                                {Step::kReserved, "reserved"},
                                                {Step::kPages, "first pages"},
                                                {Step::kWritten, "written"},
                                                {Step::kDone, "done"},
                                                {Step::kRestoring, "restoring"}};
  for (const auto& size : sizes) {
    const std::string old = content('o', size.old_size);
    const std::string next = content('n', size.new_size);
    for (const auto& [step, step_name] : steps) {
      for (const bool changed : {false, true}) {
        for (const bool in_journal : {false, true}) {
          // Where the backup lies matters only to where it is kept.
          if (in_journal && step != Step::kPages) continue;
          SCOPED_TRACE(std::string(size.name) + ", " + step_name + (changed ? ", changed" : "") +
                       (in_journal ? ", backup in the journal" : ""));
          std::error_code ec;
          fs::remove_all(folder, ec);
          fs::remove_all(journal, ec);
          put(folder / "shared.txt", old);
          fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
          put(base.path() / "elsewhere.txt", "not ours\n");
          fs::create_symlink(base.path() / "elsewhere.txt", folder / "shared.txt.quorvane-kept");
          killed_writer(
              journal, [&] { write_in_place_until(folder, "shared.txt", next, step, in_journal); });
          struct stat before {};
          ASSERT_EQ(::stat((folder / "shared.txt").c_str(), &before), 0);
          if (changed) {
            // Rewritten in place: the same file, truncated and written.
            common::Fd other(::open((folder / "other.txt").c_str(), O_WRONLY | O_TRUNC));
            ASSERT_EQ(::write(other.get(), later.data(), later.size()),
                      static_cast<ssize_t>(later.size()));
          }
          testing::internal::CaptureStderr();
          const auto replayed = paths::write_journal::replay(journal);
          const std::string said = testing::internal::GetCapturedStderr();
          struct stat after {};
          ASSERT_EQ(::stat((folder / "shared.txt").c_str(), &after), 0);
          EXPECT_EQ(after.st_ino, before.st_ino);
          const bool backed_up = step != Step::kBackupPartial;
          const bool keeps = changed && backed_up;
          // What a file holds, by name.
          const auto holds = [&](const fs::path& file) -> std::string {
            const std::string bytes = read_file(file);
            if (bytes == old) return "the old content";
            if (bytes == later) return "the later change";
            if (bytes == next) return "the new content";
            return "other bytes (" + std::to_string(bytes.size()) + ")";
          };
          // Whole with the new content: the write is complete. Still the old content: nothing
          // to put back. Anything between: torn, restored.
          const bool complete =
              step == Step::kDone || (step == Step::kWritten && size.new_size > size.old_size);
          const bool untouched = step == Step::kBackupReady ||
                                 (step == Step::kReserved && size.new_size < size.old_size);
          const bool torn = backed_up && !complete && !untouched;
          const std::string expected = changed    ? "the later change"
                                       : complete ? "the new content"
                                                  : "the old content";
          EXPECT_EQ(holds(folder / "shared.txt"), expected);
          EXPECT_EQ(holds(folder / "other.txt"), expected);
          EXPECT_EQ(replayed.restored, torn && !changed ? 1u : 0u);
          EXPECT_EQ(replayed.kept, keeps ? 1u : 0u);
          EXPECT_EQ(replayed.entries, 1u);
          std::vector<std::string> beside{"other.txt", "shared.txt", "shared.txt.quorvane-kept"};
          const fs::path kept_in = in_journal ? journal / "kept" : folder;
          fs::path kept_at;
          for (const auto& name : names_in(kept_in)) {
            if (name.starts_with("shared.txt.quorvane-kept-")) kept_at = kept_in / name;
          }
          EXPECT_EQ(kept_at.empty(), !keeps);
          if (keeps && !in_journal) beside.push_back(kept_at.filename().string());
          EXPECT_EQ(names_in(folder), beside);
          EXPECT_TRUE(fs::is_symlink(folder / "shared.txt.quorvane-kept"));
          EXPECT_EQ(read_file(base.path() / "elsewhere.txt"), "not ours\n");
          EXPECT_EQ(names_in(journal), keeps && in_journal ? std::vector<std::string>{"kept"}
                                                           : std::vector<std::string>{});
          if (keeps) {
            EXPECT_EQ(holds(kept_at), "the old content");
            struct stat kept {};
            ASSERT_EQ(::lstat(kept_at.c_str(), &kept), 0);
            EXPECT_EQ(kept.st_mode & 07777, 0600u);
            EXPECT_NE(said.find((folder / "shared.txt").string()), std::string::npos) << said;
            EXPECT_NE(said.find(kept_at.string()), std::string::npos) << said;
            EXPECT_EQ(said.find(old.substr(0, 12)), std::string::npos) << said;
          } else {
            EXPECT_EQ(said, "");
          }
        }
      }
    }
  }
}

// What another account does in a folder it may write to that is not sticky (0777): after a
// kill, it removes the backup or the temporary of a write and puts a file of its own at the same
// name (of the old content's size, so that a target holding the new content passes the check of
// what the write left either way); a process of the user's may do the same with a file of the
// user's. A replay uses (copies back, keeps, removes) only the very file the write made: the
// target keeps what it holds, the other file stays as it is, and one line names it.
TEST(WriteJournal, AFileAtANameOfOursIsUsedOnlyWhenTheWriteMadeIt) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  const std::string old = content('o', 10000);
  const std::string next = content('n', 23000);
  const std::string later = "a later change\n";
  const std::string theirs = content('s', old.size());
  struct Case {
    const char* name;
    std::optional<Step> step;  // a write in place killed after it; none: one through a temporary
    bool changed;              // the target rewritten after the kill
  };
  const Case cases[] = {
      {"backup of a write in place done", Step::kDone, false},
      {"backup of a changed target", Step::kDone, true},
      {"partial backup", Step::kBackupPartial, false},
      {"temporary", std::nullopt, false},
  };
  for (const bool other_account : {false, true}) {
    if (other_account && ::geteuid() != 0) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (other_account ? ", another account's file" : ", a file of the user's"));
      std::error_code ec;
      fs::remove_all(folder, ec);
      fs::remove_all(journal, ec);
      put(folder / "shared.txt", old);
      fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
      ::chmod(folder.c_str(), 0777);
      if (c.step) {
        killed_writer(journal,
                      [&] { write_in_place_until(folder, "shared.txt", next, *c.step, false); });
      } else {
        killed_writer(journal, [&] {
          common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const std::string temporary = paths::files::temporary_name("shared.txt");
          auto entry = paths::write_journal::Entry::begin(dir.get(), "shared.txt", temporary);
          common::Fd made(
              ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
          if (!entry || !made || !entry->made_temporary(made.get())) ::_exit(4);
          ::_exit(0);
        });
      }
      if (c.changed) put(folder / "other.txt", later);
      const std::string before = read_file(folder / "shared.txt");
      std::string ours;
      for (const auto& name : names_in(folder)) {
        if (name.starts_with(".shared.txt.quorvane-")) ours = name;
      }
      ASSERT_FALSE(ours.empty());
      // Made while ours still exists: another inode.
      put(folder / "theirs", theirs, 0600);
      fs::rename(folder / "theirs", folder / ours);
      if (other_account) {
        ASSERT_EQ(::chown((folder / ours).c_str(), 65534, 65534), 0);
      }
      testing::internal::CaptureStderr();
      const auto replayed = paths::write_journal::replay(journal);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(replayed.restored, 0u);
      EXPECT_EQ(replayed.kept, 0u);
      EXPECT_EQ(replayed.temporaries, 0u);
      EXPECT_TRUE(read_file(folder / "shared.txt") == before);
      EXPECT_TRUE(read_file(folder / "other.txt") == before);
      EXPECT_TRUE(read_file(folder / ours) == theirs);
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{ours, "other.txt", "shared.txt"}));
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_NE(said.find((folder / ours).string()), std::string::npos) << said;
      EXPECT_TRUE(names_in(journal).empty());
    }
  }
}

// A kill can cut the entry's own update anywhere: the kernel stops a write that a SIGKILL reaches
// between pages. A write in place killed while it marks its backup complete, the entry file cut at
// each byte of that update: the replay leaves the target its old content (through both names),
// and neither the backup nor the entry is left.
TEST(WriteJournal, AnEntryCutWhileItIsUpdatedLeavesNothingBehind) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  const std::string old = content('o', 10000);
  const std::string next = content('n', 23000);
  put(folder / "shared.txt", old);
  fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
  const std::string backup = paths::files::temporary_name("shared.txt");
  const fs::path before_ready = base.path() / "entry-before";
  killed_writer(journal, [&] {
    common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    common::Fd target(::openat(dir.get(), "shared.txt", O_RDWR));
    struct stat st {};
    if (!target || ::fstat(target.get(), &st) != 0) ::_exit(4);
    auto entry = paths::write_journal::Entry::begin(dir.get(), "shared.txt");
    if (!entry || !entry->active()) ::_exit(4);
    entry->expect(next, static_cast<std::uint64_t>(st.st_size));
    if (!entry->name_backup(backup, false, st)) ::_exit(4);
    put(folder / backup, old, 0600);
    const auto names = names_in(journal);
    if (names.size() != 1) ::_exit(5);
    put(before_ready, read_file(journal / names[0]));
    if (!entry->backup_ready()) ::_exit(6);
    ::_exit(0);
  });
  const auto entries = names_in(journal);
  ASSERT_EQ(entries.size(), 1u);
  const fs::path entry = journal / entries[0];
  const std::string before = read_file(before_ready);
  const std::string after = read_file(entry);
  ASSERT_NE(before, after);
  // The update is one write at some offset: cut after k bytes, the file holds the new bytes up to
  // k and the old ones after it.
  for (std::size_t k = 0; k <= after.size(); ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(after.size()) +
                 " bytes");
    std::string cut = after.substr(0, k);
    if (k < before.size()) cut += before.substr(k);
    put(entry, cut, 0600);
    put(folder / backup, old, 0600);
    paths::write_journal::replay(journal);
    EXPECT_EQ(read_file(folder / "shared.txt"), old);
    EXPECT_EQ(read_file(folder / "other.txt"), old);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.txt", "shared.txt"}));
    EXPECT_TRUE(names_in(journal).empty());
    if (HasFailure()) break;
  }
}

// An entry an older build wrote (no record of what the write leaves) restores nothing: a target
// that holds its old content already just loses the backup, any other one keeps what it holds
// and its backup is kept beside it.
TEST(WriteJournal, AnOlderEntryNeverWritesOverItsTarget) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "holding its old content");
    std::error_code ec;
    fs::remove_all(folder, ec);
    put(folder / "notes.txt", changed ? "new, or a later change\n" : "the old content\n");
    const std::string backup = paths::files::temporary_name("notes.txt");
    put(folder / backup, "the old content\n", 0600);
    struct stat dir {};
    struct stat target {};
    ASSERT_EQ(::stat(folder.c_str(), &dir), 0);
    ASSERT_EQ(::stat((folder / "notes.txt").c_str(), &target), 0);
    std::string entry;
    for (const std::string& field :
         {std::string("quorvane-write-1"), folder.string(), std::to_string(dir.st_dev),
          std::to_string(dir.st_ino), std::string("notes.txt"), std::string(),
          std::string("beside"), backup, std::to_string(target.st_dev),
          std::to_string(target.st_ino), std::string("ready")}) {
      entry += field;
      entry.push_back('\0');
    }
    fs::create_directories(journal);
    std::ofstream(journal / "0123456789abcdef.write", std::ios::binary) << entry;
    testing::internal::CaptureStderr();
    const auto replayed = paths::write_journal::replay(journal);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replayed.entries, 1u);
    EXPECT_EQ(replayed.restored, 0u);
    EXPECT_EQ(replayed.kept, changed ? 1u : 0u);
    EXPECT_EQ(read_file(folder / "notes.txt"),
              changed ? "new, or a later change\n" : "the old content\n");
    const auto names = names_in(folder);
    ASSERT_EQ(names.size(), changed ? 2u : 1u);
    EXPECT_EQ(names[0], "notes.txt");
    if (changed) {
      EXPECT_TRUE(names[1].starts_with("notes.txt.quorvane-kept-")) << names[1];
      EXPECT_EQ(read_file(folder / names[1]), "the old content\n");
      EXPECT_NE(said.find((folder / names[1]).string()), std::string::npos) << said;
    }
    EXPECT_EQ(said.empty(), !changed) << said;
    EXPECT_TRUE(names_in(journal).empty());
  }
}

// The entry file at `entry` rewritten as the build before this one wrote it: records of
// "quorvane-write-3", without the identities of the files the write made.
void as_previous_version(const fs::path& entry) {
  std::vector<std::string> fields;
  std::string text = read_file(entry);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i % 20 >= 14) continue;
    out += i % 20 == 0 ? std::string("quorvane-write-3") : fields[i];
    out.push_back('\0');
  }
  put(entry, out, 0600);
}

// An entry of the build before this one (no identities of the files its write made) is still
// replayed: its backup is used when it is a regular file of this user with one link, the only
// kind this program makes; a backup that has another link (the other name may be anyone's) is
// left alone.
TEST(WriteJournal, AnEntryOfThePreviousVersionUsesOnlyABackupOfOneLink) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  const std::string old = content('o', 10000);
  const std::string next = content('n', 23000);
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "the backup has another link" : "the backup has one link");
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(journal, ec);
    put(folder / "shared.txt", old);
    fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
    killed_writer(journal,
                  [&] { write_in_place_until(folder, "shared.txt", next, Step::kPages, false); });
    const auto entries = names_in(journal);
    ASSERT_EQ(entries.size(), 1u);
    as_previous_version(journal / entries[0]);
    std::string backup;
    for (const auto& name : names_in(folder)) {
      if (name.starts_with(".shared.txt.quorvane-")) backup = name;
    }
    if (linked) fs::create_hard_link(folder / backup, base.path() / "elsewhere");
    testing::internal::CaptureStderr();
    const auto replayed = paths::write_journal::replay(journal);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replayed.entries, 1u);
    EXPECT_EQ(replayed.restored, linked ? 0u : 1u);
    EXPECT_EQ(read_file(folder / "other.txt") == old, !linked);
    EXPECT_EQ(fs::exists(folder / backup), linked);
    EXPECT_EQ(said.find(backup) != std::string::npos, linked) << said;
    EXPECT_TRUE(names_in(journal).empty());
    fs::remove(base.path() / "elsewhere", ec);
  }
}

// Entries whose folder cannot be opened (its drive unmounted: here, moved away) are read once,
// set aside, and not read again by later replays until the folder is back; then they are
// replayed and nothing of them is left.
TEST(WriteJournal, EntriesOfAFolderAwayAreNotReadAgainUntilItIsBack) {
  constexpr int kEntries = 2000;
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path drive = base.path() / "drive";
  const fs::path folder = drive / "project";
  put(folder / "a.txt", "content");
  const std::string temporary = paths::files::temporary_name("a.txt");
  killed_writer(journal, [&] {
    common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kEntries; ++i) {
      auto entry = paths::write_journal::Entry::begin(dir.get(), "a.txt", i == 0 ? temporary : "");
      if (!entry || !entry->active()) ::_exit(4);
      entry->keep();
    }
    common::Fd made(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ::_exit(made ? 0 : 5);
  });
  fs::rename(drive, base.path() / "unmounted");
  const auto first = paths::write_journal::replay(journal);
  EXPECT_EQ(first.read, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(first.set_aside, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(first.entries, 0u);
  EXPECT_EQ(names_in(journal), std::vector<std::string>{"waiting"});
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("replay " + std::to_string(start));
    const auto again = paths::write_journal::replay(journal);
    EXPECT_EQ(again.read, 0u);
    EXPECT_EQ(again.entries, 0u);
    EXPECT_EQ(again.set_aside, 0u);
  }
  fs::rename(base.path() / "unmounted", drive);
  const auto back = paths::write_journal::replay(journal);
  EXPECT_EQ(back.read, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(back.entries, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(back.temporaries, 1u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(names_in(journal).empty());
}

// A project folder on a drive that can be taken away (moved aside) and brought back, its journal
// beside it, and the old and new content of a write in place killed there.
struct AwayDrive {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path drive = base.path() / "drive";
  const fs::path folder = drive / "project";
  const std::string old = content('o', 10000);
  const std::string next = content('n', 23000);

  void unmount() const { fs::rename(drive, base.path() / "unmounted"); }
  void mount() const { fs::rename(base.path() / "unmounted", drive); }
};

// A write in place killed at `step` in `folder` (shared.txt, of other hard links) whose folder is
// away at the next start (its drive unmounted: here, moved away) waits; the folder comes back
// during that run. A write there afterwards (the same bytes again, as an agent retries its call,
// or others) goes ahead at once and retires the waiting entry: it answers true, the file holds its
// bytes, and no later start undoes it or says anything. A session opening the folder settles the
// entry, so that the file is whole while the user works.
TEST(WriteJournal, AWaitingEntryNeverUndoesALaterWrite) {
  const AwayDrive away;
  const auto& [base, journal, drive, folder, old, next] = away;
  const std::string other = "other bytes\n";
  struct Case {
    const char* name;
    Step step;
    const std::string* later;  // what the later write writes; none: a session opens the folder
  };
  const Case cases[] = {
      {"done, the same bytes again", Step::kDone, &next},
      {"first pages, the same bytes again", Step::kPages, &next},
      {"first pages, other bytes", Step::kPages, &other},
      {"first pages, the folder opened by a session", Step::kPages, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(journal, ec);
    put(folder / "shared.txt", old);
    fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
    put(folder / "notes.txt", "notes\n");
    killed_writer(journal,
                  [&] { write_in_place_until(folder, "shared.txt", next, c.step, false); });
    away.unmount();
    auto started = paths::write_journal::start(journal);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->set_aside, 1u);
    away.mount();
    // A write to another file of the folder changes nothing of the entry.
    ASSERT_TRUE(replace(folder / "notes.txt", "written\n", true));
    if (c.later != nullptr) {
      ASSERT_TRUE(replace(folder / "shared.txt", *c.later, true));
      EXPECT_EQ(read_file(folder / "other.txt"), *c.later);
    } else {
      const auto settled = paths::write_journal::settle_waiting(drive);
      EXPECT_EQ(settled.restored, 1u);
      EXPECT_EQ(read_file(folder / "other.txt"), old);
      EXPECT_TRUE(names_in(journal).empty());
    }
    // The next start.
    paths::write_journal::stop();
    testing::internal::CaptureStderr();
    const auto replayed = paths::write_journal::replay(journal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(replayed.restored, 0u);
    const std::string& expected = c.later != nullptr ? *c.later : old;
    EXPECT_EQ(read_file(folder / "shared.txt"), expected);
    EXPECT_EQ(read_file(folder / "other.txt"), expected);
    EXPECT_EQ(read_file(folder / "notes.txt"), "written\n");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"notes.txt", "other.txt", "shared.txt"}));
    EXPECT_TRUE(names_in(journal).empty());
  }
}

// A waiting entry whose target was torn by its kill and written again since, but whose later write
// failed and left it torn again: the retired entry keeps the old content under a name of its own
// and says so, rather than drop it or write over the target.
TEST(WriteJournal, ARetiredEntryOfATornTargetKeepsItsOldContent) {
  const AwayDrive away;
  const auto& [base, journal, drive, folder, old, next] = away;
  put(folder / "shared.txt", old);
  fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
  killed_writer(journal,
                [&] { write_in_place_until(folder, "shared.txt", next, Step::kPages, false); });
  const std::string torn = read_file(folder / "shared.txt");
  away.unmount();
  ASSERT_TRUE(paths::write_journal::start(journal));
  away.mount();
  // A write that retires the entry, then fails before its first byte changes: only its first
  // step runs.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "shared.txt").c_str(), &st), 0);
  ASSERT_TRUE(paths::write_journal::before_write(st));
  testing::internal::CaptureStderr();
  const auto settled = paths::write_journal::settle_waiting(drive);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(settled.restored, 0u);
  EXPECT_EQ(settled.kept, 1u);
  EXPECT_TRUE(read_file(folder / "other.txt") == torn);
  std::string kept;
  for (const auto& name : names_in(folder)) {
    if (name.starts_with("shared.txt.quorvane-kept-")) kept = name;
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(read_file(folder / kept) == old);
  EXPECT_NE(said.find((folder / kept).string()), std::string::npos) << said;
  EXPECT_TRUE(names_in(journal).empty());
}

// Waiting groups whose folder never comes back cost a start at most kTriesPerStart opens of a
// folder and no read of an entry; a folder that is back but was not tried yet is settled when a
// session opens a folder above it.
TEST(WriteJournal, AStartTriesABoundedNumberOfWaitingFolders) {
  const std::size_t kFolders = paths::write_journal::kTriesPerStart + 44;
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path drive = base.path() / "drive";
  std::vector<std::string> temporaries;
  for (std::size_t i = 0; i < kFolders; ++i) {
    put(drive / std::to_string(i) / "a.txt", "content");
    temporaries.push_back(paths::files::temporary_name("a.txt"));
  }
  killed_writer(journal, [&] {
    for (std::size_t i = 0; i < kFolders; ++i) {
      const fs::path folder = drive / std::to_string(i);
      common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto entry = paths::write_journal::Entry::begin(dir.get(), "a.txt", temporaries[i]);
      if (!entry || !entry->active()) ::_exit(4);
      common::Fd made(
          ::openat(dir.get(), temporaries[i].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      if (!made) ::_exit(5);
      entry->keep();
    }
  });
  fs::rename(drive, base.path() / "unmounted");
  const auto first = paths::write_journal::replay(journal);
  EXPECT_EQ(first.set_aside, kFolders);
  EXPECT_EQ(first.waiting, kFolders);
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("replay " + std::to_string(start));
    const auto again = paths::write_journal::replay(journal);
    EXPECT_EQ(again.tried, paths::write_journal::kTriesPerStart);
    EXPECT_EQ(again.read, 0u);
    EXPECT_EQ(again.waiting, kFolders);
  }
  fs::rename(base.path() / "unmounted", drive);
  auto started = paths::write_journal::start(journal);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tried, paths::write_journal::kTriesPerStart);
  EXPECT_EQ(started->entries, paths::write_journal::kTriesPerStart);
  EXPECT_EQ(started->waiting, kFolders - paths::write_journal::kTriesPerStart);
  paths::write_journal::settle_waiting(drive);
  for (std::size_t i = 0; i < kFolders; ++i) {
    EXPECT_EQ(names_in(drive / std::to_string(i)), std::vector<std::string>{"a.txt"});
  }
  EXPECT_TRUE(names_in(journal).empty());
}

// The bytes of `name` in the open folder `dir`.
std::string read_at(int dir, const std::string& name) {
  common::Fd file(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
  return file ? read_file(fs::path("/proc/self/fd") / std::to_string(file.get())) : "<missing>";
}

// A project folder whose absolute path is longer than PATH_MAX, reached from an open folder (as
// the runtime's walks reach it): writes there work and are journalled like any other. A file of
// other hard links is written in place; the next start removes the temporary of a killed write
// and puts back the old content of a write in place killed midway.
TEST(WriteJournal, AFolderOfAPathLongerThanPathMaxIsJournalled) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  common::Fd deep(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string level(200, 'd');
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(deep.get(), level.c_str(), 0755), 0);
    deep = common::Fd(::openat(deep.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(deep);
  }
  const auto create = [&](const std::string& name, const std::string& bytes) {
    common::Fd file(::openat(deep.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  create("shared.txt", "old\n");
  ASSERT_EQ(::linkat(deep.get(), "shared.txt", deep.get(), "other.txt", 0), 0);

  ASSERT_TRUE(paths::write_journal::start(journal));
  {
    common::Fd existing(::openat(deep.get(), "shared.txt", O_RDWR | O_CLOEXEC));
    const auto written = paths::files::replace_file({.dir = deep.get(),
                                                     .name = "shared.txt",
                                                     .existing = existing.get(),
                                                     .in_place_allowed = true},
                                                    "new\n");
    ASSERT_TRUE(written) << written.error();
  }
  EXPECT_EQ(read_at(deep.get(), "other.txt"), "new\n");
  paths::write_journal::stop();

  const std::string old = content('o', 10000);
  const std::string next = content('n', 23000);
  create("a.txt", "content");
  create("shared.txt", old);
  const std::string temporary = paths::files::temporary_name("a.txt");
  killed_writer(journal, [&] {
    auto entry = paths::write_journal::Entry::begin(deep.get(), "a.txt", temporary);
    if (!entry || !entry->active()) ::_exit(4);
    common::Fd made(::openat(deep.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!made || !entry->made_temporary(made.get())) ::_exit(5);
    entry->keep();
    write_in_place_until(deep.get(), "shared.txt", old, next, Step::kPages, false);
  });
  const auto replayed = paths::write_journal::replay(journal);
  EXPECT_EQ(replayed.temporaries, 1u);
  EXPECT_EQ(replayed.restored, 1u);
  EXPECT_TRUE(read_at(deep.get(), "other.txt") == old);
  EXPECT_EQ(names_in(fs::path("/proc/self/fd") / std::to_string(deep.get())),
            (std::vector<std::string>{"a.txt", "other.txt", "shared.txt"}));
  EXPECT_TRUE(names_in(journal).empty());
}

// A write in place leaves the old content whole when its write fails, and nothing beside.
TEST(WriteJournal, AWriteInPlaceKeepsNoBackupOnceDone) {
  Folder base;
  ASSERT_TRUE(paths::write_journal::start(base.path() / "journal"));
  const fs::path folder = base.path() / "project";
  for (const int access : {O_RDWR, O_WRONLY}) {
    SCOPED_TRACE(access == O_RDWR ? "open for reading and writing" : "open for writing only");
    put(folder / "shared.txt", "old\n");
    fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
    // The backup's copy is read through a descriptor of its own where this one cannot read.
    ASSERT_TRUE(replace(folder / "shared.txt", "new content\n", true, access));
    EXPECT_EQ(read_file(folder / "other.txt"), "new content\n");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.txt", "shared.txt"}));
    EXPECT_TRUE(names_in(base.path() / "journal").empty());
    fs::remove(folder / "other.txt");
  }
}

// A start whose replay runs on a thread of its own returns at once, and a write that comes while
// the replay runs waits for it: the old content the replay puts back into a torn file never lands
// over what a later write made, through either of the file's names.
TEST(WriteJournal, AWriteWhileABackgroundReplayRunsIsNeverUndoneByIt) {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  const std::string old = content('o', 4 << 20);
  const std::string next = content('n', 4 << 20);
  const std::string later = "written while the replay ran\n";
  constexpr int kFiles = 12;
  const auto name_of = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) {
    put(folder / name_of(i), old);
    fs::create_hard_link(folder / name_of(i), folder / (name_of(i) + ".link"));
    killed_writer(journal,
                  [&] { write_in_place_until(folder, name_of(i), next, Step::kPages, i % 2 == 0); });
  }
  ASSERT_TRUE(paths::write_journal::start_in_background(journal));
  // Last first: the files the replay reaches last are those a write without the wait would beat.
  for (int i = kFiles - 1; i >= 0; --i) ASSERT_TRUE(replace(folder / name_of(i), later, true));
  paths::write_journal::stop();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name_of(i));
    EXPECT_EQ(read_file(folder / name_of(i)), later);
    EXPECT_EQ(read_file(folder / (name_of(i) + ".link")), later);
  }
  EXPECT_TRUE(names_in(journal).empty());
  EXPECT_EQ(names_in(folder).size(), 2u * kFiles);
}

}  // namespace

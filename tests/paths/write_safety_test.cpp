// Whole-file writes as another account and a planting process see them: the temporary of a
// private file is never readable by anyone else, nothing planted at a name of ours is opened,
// followed or waited on, and the write journal's replay removes or restores exactly what its
// entries name, only in the folder they recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../support/files.hpp"
#include "common/fd.hpp"
#include "journal_folder.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::names_in;
using test_support::read_file;

using paths_test::Folder;

void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Replaces `file` through paths::files::replace_file, as the runtime's writes do, the current
// file open with `access` (O_RDWR, or O_WRONLY for a file this process may only write).
common::Status replace(const fs::path& file, const std::string& bytes, bool in_place_allowed = false,
                       int access = O_RDWR) {
  common::Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = file.filename().string();
  common::Fd existing(::openat(dir.get(), name.c_str(), access | O_NOFOLLOW | O_CLOEXEC));
  return paths::files::replace_file({.dir = dir.get(),
                                     .name = name,
                                     .existing = existing.get(),
                                     .in_place_allowed = in_place_allowed},
                                    bytes);
}

// A process of another account (uid 65534) watching `folder`: it opens for reading every file
// created there the moment it learns of it, until told to stop; then reports how many it saw
// created and how many of them it could open.
class Watcher {
 public:
  explicit Watcher(const fs::path& folder) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      watch(folder, to_child[0], from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stop_ = to_child[1];
    report_ = from_child[0];
    // Ready once it watches.
    char ready = 0;
    if (::read(report_, &ready, 1) != 1) std::abort();
  }
  ~Watcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Stops it: {created, opened}.
  std::pair<long, long> finish() {
    ::close(stop_);
    long counts[2] = {-1, -1};
    if (::read(report_, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) counts[0] = -1;
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return {counts[0], counts[1]};
  }

 private:
  static void watch(const fs::path& folder, int stop, int report) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    if (in < 0 || ::inotify_add_watch(in, folder.c_str(), IN_CREATE) < 0) ::_exit(4);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) ::_exit(5);
    (void)::write(report, "r", 1);
    long counts[2] = {0, 0};
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      pollfd p[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0) {
            ++counts[0];
            const int fd = ::openat(dir, event->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
            if (fd >= 0) {
              ++counts[1];
              ::close(fd);
            }
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        continue;
      }
      if (p[1].revents != 0) break;
    }
    (void)::write(report, counts, sizeof counts);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

// Another account watching a folder it may list never opens the temporary of a private file:
// temporaries are owner-only until they are the target. 600 replacements of a 0600 file and
// 600 JSON writes of a 0600 file.
TEST(WriteSafety, AnotherAccountNeverOpensATemporaryOfAPrivateFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the watcher as uid 65534";
  Folder base;
  const fs::path folder = base.path() / "project";
  fs::create_directories(folder);
  ::chmod(base.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  put(folder / "secret.txt", "old secret\n", 0600);
  put(folder / "secret.json", "{}", 0600);

  Watcher watcher(folder);
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(replace(folder / "secret.txt", "secret " + std::to_string(i) + "\n"));
    ASSERT_TRUE(paths::files::write_json(folder / "secret.json", boost::json::value{{"n", i}}));
  }
  const auto [created, opened] = watcher.finish();
  EXPECT_GE(created, 1200) << "the watcher did not see the writes";
  EXPECT_EQ(opened, 0) << "another account opened a temporary";
  struct stat st {};
  ASSERT_EQ(::stat((folder / "secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((folder / "secret.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(folder / "secret.txt"), "secret 599\n");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"secret.json", "secret.txt"}));
}

// A new file still gets 0666 less the umask (a new JSON file of the application's: its owner's
// part of that), a replaced one its own mode.
TEST(WriteSafety, TheModeIsGivenOnceWritten) {
  Folder base;
  const mode_t mask = ::umask(027);
  ASSERT_TRUE(replace(base.path() / "new.txt", "new"));
  ASSERT_TRUE(paths::files::write_json(base.path() / "new.json", boost::json::value(1)));
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((base.path() / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((base.path() / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  put(base.path() / "script.sh", "old", 0751);
  ASSERT_TRUE(replace(base.path() / "script.sh", "new"));
  ASSERT_EQ(::stat((base.path() / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// What a process of the user's plants at the fixed JSON temporary names ("<name>.json.tmp") of
// every JSON file of ours: a FIFO, a hard link to a user's file, a link to one. A JSON write
// beside it neither waits nor changes the user's files, and the sweep removes each name without
// opening it.
TEST(WriteSafety, PlantedThingsAtTheFixedNamesAreNeverOpened) {
  Folder base;
  const fs::path user = base.path() / "user";
  put(user / "notes.txt", "the user's notes\n");
  const std::initializer_list<std::string_view> targets = {
      "storage.json",     "projects.json",           "agent-workspaces.json", "window-size.json",
      "environment.json", "projects-migration.json", ".quorvane-projects.json"};
  for (const std::string kind : {"fifo", "hard link", "symlink"}) {
    SCOPED_TRACE(kind);
    const fs::path folder = base.path() / kind;
    fs::create_directories(folder);
    for (const auto name : targets) {
      const fs::path at = paths::files::temporary_path(folder / std::string(name));
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      }
      if (kind == "hard link") fs::create_hard_link(user / "notes.txt", at);
      if (kind == "symlink") fs::create_symlink(user / "notes.txt", at);
    }
    for (const auto name : targets) {
      SCOPED_TRACE(std::string(name));
      const fs::path target = folder / std::string(name);
      auto write = std::async(std::launch::async, [&] {
        return paths::files::write_json(target, boost::json::value{{"written", true}});
      });
      if (write.wait_for(20s) != std::future_status::ready) {
        // Lets a write stuck in opening the FIFO go on, so that the test can end.
        common::Fd other(::open(paths::files::temporary_path(target).c_str(), O_RDWR | O_NONBLOCK));
        ADD_FAILURE() << "the write waited on what was planted";
      }
      ASSERT_TRUE(write.get());
      EXPECT_EQ(read_file(target), R"({"written":true})");
      EXPECT_EQ(read_file(user / "notes.txt"), "the user's notes\n");
    }
    EXPECT_EQ(paths::files::sweep_temporaries(folder, targets), targets.size());
    std::vector<std::string> expected;
    for (const auto name : targets) expected.emplace_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected);
  }
  EXPECT_EQ(read_file(user / "notes.txt"), "the user's notes\n");
}

// Runs `work` in a child process that then ends at once (as a kill would end it: nothing of the
// writer's own clean-up runs), with the journal started in `journal`.
template <typename Work>
void killed_writer(const fs::path& journal, Work work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!paths::write_journal::start(journal)) ::_exit(3);
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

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

// The steps of a write in place (replace_file()), each the last one before the kill.
enum class Step {
  kBackupPartial,  // the backup cut short: not complete yet
  kBackupReady,    // the backup complete; no byte of the target changed
  kReserved,       // the new size reserved (zeros past the old end)
  kPages,          // the first pages of the new content written
  kWritten,        // all of the new content written, the old tail not yet cut off
  kDone,           // the new content whole: only the entry's removal was left
  kRestoring,      // a failed write putting the old content back: its first pages written
};

// A write in place of `next` into `folder`/`name` (a file of other hard links) that stops after
// `step`, as replace_file() makes it: its entry, the digests of what it writes, the backup
// (beside the target, or in the journal folder when `in_journal`), then the target's bytes.
void write_in_place_until(int dir, const std::string& name, const std::string& old,
                          const std::string& next, Step step, bool in_journal) {
  common::Fd target(::openat(dir, name.c_str(), O_RDWR));
  struct stat st {};
  if (!target || ::fstat(target.get(), &st) != 0) ::_exit(4);
  auto entry = paths::write_journal::Entry::begin(dir, name);
  if (!entry || !entry->active()) ::_exit(4);
  entry->expect(next, static_cast<std::uint64_t>(st.st_size));
  const std::string backup = paths::files::temporary_name(name);
  if (!entry->name_backup(backup, in_journal, st)) ::_exit(4);
  common::Fd copy(::openat(in_journal ? entry->folder() : dir, backup.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  const std::string copied = step == Step::kBackupPartial ? old.substr(0, 5000) : old;
  if (!copy || !entry->made_backup(copy.get()) ||
      ::write(copy.get(), copied.data(), copied.size()) != static_cast<ssize_t>(copied.size()))
    ::_exit(5);
  if (step == Step::kBackupPartial) ::_exit(0);
  if (!entry->backup_ready()) ::_exit(6);
  if (step == Step::kBackupReady) ::_exit(0);
  if (next.size() > old.size() &&
      ::posix_fallocate(target.get(), 0, static_cast<off_t>(next.size())) != 0)
    ::_exit(7);
  if (step == Step::kReserved) ::_exit(0);
  const auto write = [&](const std::string& bytes, std::size_t size) {
    if (::pwrite(target.get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) ::_exit(8);
  };
  write(next, step == Step::kPages ? 8192 : next.size());
  if (step == Step::kPages || step == Step::kWritten) ::_exit(0);
  if (::ftruncate(target.get(), static_cast<off_t>(next.size())) != 0) ::_exit(9);
  if (step == Step::kDone) ::_exit(0);
  if (next.size() < old.size() &&
      ::posix_fallocate(target.get(), 0, static_cast<off_t>(old.size())) != 0)
    ::_exit(7);
  write(old, 4096);
  ::_exit(0);
}

void write_in_place_until(const fs::path& folder, const std::string& name, const std::string& next,
                          Step step, bool in_journal) {
  common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  write_in_place_until(dir.get(), name, read_file(folder / name), next, step, in_journal);
}

// `n` bytes of numbered lines that start with `seed`: two seeds differ in every page.
std::string content(char seed, std::size_t n) {
  std::string out;
  for (std::size_t line = 0; out.size() < n; ++line) {
    out += std::string(1, seed) + " line " + std::to_string(line) + " of the content\n";
  }
  out.resize(n);
  return out;
}

// A write in place killed at any of its steps: when nothing touched the target after the kill,
// the replay gives it its old content back (through both of its names); when another program
// rewrote it in place after the kill, it keeps that later content, and the old content is kept
// under "<name>.quorvane-kept-2" (a link already stands at "<name>.quorvane-kept": it is not
// followed or replaced) beside it, or in the journal's "kept" folder when the backup lay there,
// and a line on the standard error names both.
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
          const std::string expected = changed ? "the later change" : "the old content";
          EXPECT_EQ(holds(folder / "shared.txt"), expected);
          EXPECT_EQ(holds(folder / "other.txt"), expected);
          EXPECT_EQ(replayed.restored, backed_up && !changed ? 1u : 0u);
          EXPECT_EQ(replayed.kept, keeps ? 1u : 0u);
          EXPECT_EQ(replayed.entries, 1u);
          std::vector<std::string> beside{"other.txt", "shared.txt", "shared.txt.quorvane-kept"};
          const fs::path kept_at = in_journal ? journal / "kept" / "shared.txt.quorvane-kept"
                                              : folder / "shared.txt.quorvane-kept-2";
          if (keeps && !in_journal) beside.push_back("shared.txt.quorvane-kept-2");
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
    const std::vector<std::string> beside =
        changed ? std::vector<std::string>{"notes.txt", "notes.txt.quorvane-kept"}
                : std::vector<std::string>{"notes.txt"};
    EXPECT_EQ(names_in(folder), beside);
    if (changed) {
      EXPECT_EQ(read_file(folder / "notes.txt.quorvane-kept"), "the old content\n");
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
// or others) first settles the waiting entry: it answers true, the file holds its bytes, and no
// later start undoes it. A session opening the folder settles it too, so that the file is whole
// while the user works.
TEST(WriteJournal, AWaitingEntryIsSettledBeforeALaterWriteAndNeverUndoesIt) {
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
    killed_writer(journal,
                  [&] { write_in_place_until(folder, "shared.txt", next, c.step, false); });
    away.unmount();
    auto started = paths::write_journal::start(journal);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->set_aside, 1u);
    away.mount();
    if (c.later != nullptr) {
      ASSERT_TRUE(replace(folder / "shared.txt", *c.later, true));
      EXPECT_EQ(read_file(folder / "other.txt"), *c.later);
    } else {
      const auto settled = paths::write_journal::settle_waiting(drive);
      EXPECT_EQ(settled.restored, 1u);
      EXPECT_EQ(read_file(folder / "other.txt"), old);
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.txt", "shared.txt"}));
    EXPECT_TRUE(names_in(journal).empty());
    // The next start.
    paths::write_journal::stop();
    testing::internal::CaptureStderr();
    const auto replayed = paths::write_journal::replay(journal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(replayed.restored, 0u);
    const std::string& expected = c.later != nullptr ? *c.later : old;
    EXPECT_EQ(read_file(folder / "shared.txt"), expected);
    EXPECT_EQ(read_file(folder / "other.txt"), expected);
  }
}

// A waiting entry that cannot be settled when its folder is back (its target changed after the
// kill, and every name for a kept copy is taken) stops every write to that folder, in place or
// through a temporary, until it can be: the write fails and changes nothing, and no later start
// undoes a write that succeeded.
TEST(WriteJournal, NoWriteGoesOnBeforeAnEntryOfItsFolderIsSettled) {
  const AwayDrive away;
  const auto& [base, journal, drive, folder, old, next] = away;
  put(folder / "shared.txt", old);
  fs::create_hard_link(folder / "shared.txt", folder / "other.txt");
  put(folder / "notes.txt", "notes\n");
  killed_writer(journal,
                [&] { write_in_place_until(folder, "shared.txt", next, Step::kPages, false); });
  put(folder / "other.txt", "a later change\n");
  put(folder / "shared.txt.quorvane-kept", "taken");
  for (int n = 2; n <= 100; ++n)
    put(folder / ("shared.txt.quorvane-kept-" + std::to_string(n)), "taken");
  away.unmount();
  ASSERT_TRUE(paths::write_journal::start(journal));
  away.mount();
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "through a temporary");
    const fs::path target = folder / (in_place ? "shared.txt" : "notes.txt");
    const std::string before = read_file(target);
    EXPECT_FALSE(replace(target, "written\n", true));
    EXPECT_EQ(read_file(target), before);
  }
  fs::remove(folder / "shared.txt.quorvane-kept-100");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(replace(folder / "notes.txt", "written\n", true));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("shared.txt.quorvane-kept-100"),
            std::string::npos);
  EXPECT_EQ(read_file(folder / "shared.txt"), "a later change\n");
  EXPECT_TRUE(names_in(journal).empty());
  paths::write_journal::stop();
  EXPECT_EQ(paths::write_journal::replay(journal).entries, 0u);
  EXPECT_EQ(read_file(folder / "notes.txt"), "written\n");
}

// Waiting groups whose folder never comes back cost a start at most kTriesPerStart opens of a
// folder and no read of an entry; a folder that is back but was not tried yet is settled before
// a write to it.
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
  for (std::size_t i = 0; i < kFolders; ++i) {
    ASSERT_TRUE(replace(drive / std::to_string(i) / "a.txt", "written"));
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

}  // namespace

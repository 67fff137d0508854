// Whole-file writes as another account and a planting process see them: the temporary of a
// private file is never readable by anyone else, nothing planted at a name of ours is opened,
// followed or waited on, and the write journal's replay removes or restores exactly what its
// entries name, only in the folder they recorded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "../support/files.hpp"
#include "common/fd.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::names_in;
using test_support::read_file;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qvx-writes-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~Folder() {
    paths::write_journal::stop();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

// A new file still gets 0666 less the umask, a replaced one its own mode.
TEST(WriteSafety, TheModeIsGivenOnceWritten) {
  Folder base;
  const mode_t mask = ::umask(027);
  ASSERT_TRUE(paths::files::write_json(base.path() / "new.json", boost::json::value(1)));
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((base.path() / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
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
      if (!entry || !entry->name_backup(backup, false, st)) ::_exit(4);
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

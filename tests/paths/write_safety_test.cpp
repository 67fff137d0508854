// Whole-file writes as another account and a planting process see them: the temporary of a
// private file is never readable by anyone else, and nothing planted at a name of ours is opened,
// followed or waited on (the write journal's replay: write_journal_test.cpp).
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
#include "journal_steps.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::names_in;
using test_support::read_file;

using paths_test::Folder;
using paths_test::put;
using paths_test::replace;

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

}  // namespace

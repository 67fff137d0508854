// The write journal across links, moved folders and another account: a write that answered true is
// never undone whatever name it came through, a waiting entry is found by its folder's device and
// inode wherever the folder now lies and never dropped while it is away, and no name another
// account can create stops the user's writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

// Runs `work` in a child process as uid and gid 65534; true when it returned true.
template <typename Work>
bool as_another_account(Work work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    // Its own /proc/self stays readable to it.
    (void)::prctl(PR_SET_DUMPABLE, 1);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A project with the folders a/ and b/; a/t (6 MiB) has a second hard link b/t.hl. A write in place
// of 8 MiB to a/t was killed midway (its first pages written).
struct LinkedProject {
  Folder base;
  const fs::path journal = base.path() / "journal";
  const fs::path project = base.path() / "project";
  const std::string old = content('o', 6 << 20);
  const std::string next = content('n', 8 << 20);

  LinkedProject() {
    put(project / "a" / "t", old);
    fs::create_directories(project / "b");
    fs::create_hard_link(project / "a" / "t", project / "b" / "t.hl");
    killed_writer(journal,
                  [&] { write_in_place_until(project / "a", "t", next, Step::kPages, false); });
  }
};

// The folder a renamed a2 before the next start, so that its entry waits; the same new bytes then
// written through the other link answer true. Nothing afterwards puts the old content back: a
// write to another file of the moved folder, the folder renamed back and a session opening the
// project, or the folder renamed back and a restart.
TEST(WriteJournal, AWriteThroughAnyNameIsNeverUndone) {
  const char* cases[] = {"a write to another file of the moved folder",
                         "renamed back, a session opens the project", "renamed back, a restart"};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(cases[c]);
    const LinkedProject p;
    fs::rename(p.project / "a", p.project / "a2");
    auto started = paths::write_journal::start(p.journal);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->set_aside, 1u);
    ASSERT_TRUE(replace(p.project / "b" / "t.hl", p.next, true));
    EXPECT_TRUE(read_file(p.project / "a2" / "t") == p.next);
    fs::path folder = p.project / "a2";
    if (c == 0) {
      put(p.project / "a2" / "n.txt", "notes");
      ASSERT_TRUE(replace(p.project / "a2" / "n.txt", "hello", true));
    } else {
      fs::rename(p.project / "a2", p.project / "a");
      folder = p.project / "a";
      if (c == 1) {
        paths::write_journal::settle_waiting(p.project);
      } else {
        paths::write_journal::stop();
        ASSERT_TRUE(paths::write_journal::start(p.journal));
      }
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"t"});
      EXPECT_TRUE(names_in(p.journal).empty());
    }
    EXPECT_TRUE(read_file(folder / "t") == p.next) << "the old content came back";
    EXPECT_TRUE(read_file(p.project / "b" / "t.hl") == p.next) << "the old content came back";
    paths::write_journal::stop();
  }
}

// The folder of a killed write moved within the project (renamed beside, moved deeper), or renamed
// with an empty folder made at its old path before the start or during the run: the entry waits
// (a path that names another folder means the folder is away, not that nothing is left to do), and
// a session that opens the project finds the folder by its device and inode and makes the file
// whole, through both of its names; nothing of the write is left.
TEST(WriteJournal, AFolderAwayIsFoundWhereverItLiesAndItsEntryNeverDropped) {
  struct Case {
    const char* name;
    const char* to;  // where a goes, in the project
    bool empty_before, empty_during;
  };
  const Case cases[] = {
      {"renamed beside", "a2", false, false},
      {"moved deeper", "x/y/a2", false, false},
      {"an empty folder at its old path before the start", "a2", true, false},
      {"an empty folder at its old path during the run", "a2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkedProject p;
    const fs::path moved = p.project / c.to;
    fs::create_directories(moved.parent_path());
    fs::rename(p.project / "a", moved);
    if (c.empty_before) fs::create_directory(p.project / "a");
    testing::internal::CaptureStderr();
    auto started = paths::write_journal::start(p.journal);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->set_aside, 1u);
    EXPECT_EQ(started->entries, 0u);
    EXPECT_FALSE(names_in(p.journal).empty());
    if (c.empty_during) fs::create_directory(p.project / "a");
    const auto settled = paths::write_journal::settle_waiting(p.project);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(settled.restored, 1u);
    EXPECT_TRUE(read_file(moved / "t") == p.old);
    EXPECT_TRUE(read_file(p.project / "b" / "t.hl") == p.old);
    EXPECT_EQ(names_in(moved), std::vector<std::string>{"t"});
    EXPECT_TRUE(names_in(p.journal).empty());
    paths::write_journal::stop();
  }
}

// In a shared folder (0777, or sticky 1777) a write in place is killed and the user appends to the
// target afterwards; another account creates every "doc.txt.quorvane-kept" name of earlier builds.
// The next start keeps the old content under a name of its own that a line on the standard error
// gives, and the user's writes to that folder go on.
TEST(WriteJournal, AnotherAccountCannotStopTheUsersWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as uid 65534";
  for (const mode_t mode : {0777, 01777}) {
    SCOPED_TRACE(mode == 0777 ? "0777" : "1777");
    Folder base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const fs::path journal = base.path() / "journal";
    const fs::path shared = base.path() / "shared";
    const std::string old = content('o', 10000);
    put(shared / "doc.txt", old);
    fs::create_hard_link(shared / "doc.txt", shared / "doc.link");
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    killed_writer(journal, [&] { write_in_place_until(shared, "doc.txt", content('n', 23000),
                                                       Step::kPages, false); });
    std::ofstream(shared / "doc.txt", std::ios::app) << "appended by the user\n";
    const std::string changed = read_file(shared / "doc.txt");
    ASSERT_TRUE(as_another_account([&] {
      for (int n = 1; n <= 100; ++n) {
        const std::string name =
            "doc.txt.quorvane-kept" + (n == 1 ? std::string() : "-" + std::to_string(n));
        common::Fd made(::open((shared / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (!made) return false;
      }
      return true;
    }));
    testing::internal::CaptureStderr();
    auto started = paths::write_journal::start(journal);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kept, 1u);
    std::string kept;
    for (const auto& name : names_in(shared)) {
      struct stat st {};
      if (name.starts_with("doc.txt.quorvane-kept") &&
          ::lstat((shared / name).c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
        kept = name;
      }
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(read_file(shared / kept) == old);
    EXPECT_NE(said.find((shared / kept).string()), std::string::npos) << said;
    EXPECT_TRUE(read_file(shared / "doc.txt") == changed);
    EXPECT_TRUE(replace(shared / "new.txt", "a new file\n"));
    EXPECT_TRUE(replace(shared / "doc.txt", "written\n", true));
    EXPECT_EQ(read_file(shared / "doc.link"), "written\n");
    EXPECT_TRUE(names_in(journal).empty());
    paths::write_journal::stop();
  }
}

// A folder whose path is longer than PATH_MAX below an ancestor this account may cross but not
// list (root's, 0711): a write in place of a hard-linked file there is journalled and succeeds,
// and a write killed there gets its old content back at the next start.
TEST(WriteJournal, AFolderBelowAnAncestorThatCannotBeListedIsJournalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as uid 65534";
  Folder base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const fs::path home = base.path() / "u";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const fs::path journal = home / "journal";
  EXPECT_TRUE(as_another_account([&] {
    common::Fd deep(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string level(200, 'd');
    for (int i = 0; i < 22 && deep; ++i) {
      if (::mkdirat(deep.get(), level.c_str(), 0755) != 0) return false;
      deep = common::Fd(::openat(deep.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const std::string old = content('o', 10000);
    common::Fd made(::openat(deep.get(), "shared.txt", O_RDWR | O_CREAT | O_EXCL, 0644));
    if (!made || ::write(made.get(), old.data(), old.size()) != static_cast<ssize_t>(old.size()) ||
        ::linkat(deep.get(), "shared.txt", deep.get(), "other.txt", 0) != 0 ||
        !paths::write_journal::start(journal)) {
      return false;
    }
    const auto written = paths::files::replace_file(
        {.dir = deep.get(), .name = "shared.txt", .existing = made.get(), .in_place_allowed = true},
        "new\n");
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return false;
    }
    paths::write_journal::stop();
    if (::ftruncate(made.get(), 0) != 0 ||
        ::pwrite(made.get(), old.data(), old.size(), 0) != static_cast<ssize_t>(old.size())) {
      return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!paths::write_journal::start(journal)) ::_exit(3);
      write_in_place_until(deep.get(), "shared.txt", old, content('n', 23000), Step::kPages, false);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto replayed = paths::write_journal::replay(journal);
    common::Fd other(::openat(deep.get(), "other.txt", O_RDONLY | O_CLOEXEC));
    return replayed.restored == 1 &&
           read_file(fs::path("/proc/self/fd") / std::to_string(other.get())) == old;
  }));
  EXPECT_TRUE(names_in(journal).empty());
}

}  // namespace

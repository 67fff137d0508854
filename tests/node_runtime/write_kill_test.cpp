// Whole-file writes of the agent ("write_text", "edit", and a target with another hard link,
// which is written in place) killed with SIGKILL while they write, the writer alone or its whole
// process group: after the next start (the write journal's replay) the file holds its old or its
// new content, whole, its other name the same, and nothing of the write is left in the folder or
// in the journal.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/crash_children.hpp"
#include "../support/files.hpp"
#include "../support/time_scale.hpp"
#include "fixture.hpp"
#include "paths/files.hpp"
#include "write_crash_content.hpp"

namespace {

namespace fs = std::filesystem;
using runtime_fixture::Tree;
using test_support::names_in;

// Waits until something whose name carries the temporary marker is created in the folder that
// `watch` (an inotify descriptor) watches: the write's temporary or its backup.
bool wait_for_creation(int watch, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 &&
          std::string_view(event->name).find(paths::files::kTemporaryMarker) != std::string_view::npos) {
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Starts the writer child with `args`, kills it (its process group too when `group`) at a random
// moment once it created its first file in the folder `watched` (within `delay` microseconds), and
// counts in `killed_while_writing` a kill that came while a write was under way.
void kill_writer(const fs::path& watched, const std::vector<std::string>& args, bool group,
                 int delay, int& killed_while_writing) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), IN_CREATE), 0);
  const auto child = test_support::start_crash_child(QVX_WRITE_CRASH_CHILD, args, group);
  const bool created = wait_for_creation(watch, test_support::scaled(std::chrono::seconds(20)));
  ::close(watch);
  // The moment of the kill is what the rounds vary.
  std::this_thread::sleep_for(std::chrono::microseconds(delay));
  std::string seen;
  test_support::kill_and_collect(child, seen, group);
  ASSERT_TRUE(created) << seen;
  ASSERT_EQ(seen.find("error"), std::string::npos) << seen;
  const auto last = seen.rfind("w ");
  if (last != std::string::npos && seen.find("d ", last) == std::string::npos) ++killed_while_writing;
}

// The next start: the child in "start" mode (or another one that ends by itself) replays the
// journal; its report.
std::string next_start(const fs::path& journal, const fs::path& root,
                       const std::string& mode = "start", const std::string& file = "e.txt") {
  const auto child = test_support::start_crash_child(
      QVX_WRITE_CRASH_CHILD, {journal.string(), root.string(), mode, file});
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// 20 rounds of: the file holds content(0); the child rewrites it again and again; the kill comes
// at a random moment after the child created its first file beside the target, within the time
// a few writes take. Odd rounds kill the child's whole process group.
void kill_writes(const std::string& mode, bool linked) {
  constexpr int kRounds = 20;
  Tree tree;
  const fs::path root = tree.root();
  const fs::path journal = tree.outside() / "writes-in-flight";
  const fs::path file = root / "e.txt";
  const fs::path other = root / "e-link.txt";
  const std::string contents[2] = {write_crash::content(0), write_crash::content(1)};
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 60'000);
  int killed_while_writing = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ec;
    fs::remove(other, ec);
    fs::remove(file, ec);
    Tree::write(file, contents[0]);
    if (linked) fs::create_hard_link(file, other);
    kill_writer(root, {journal.string(), root.string(), mode}, round % 2 == 1, delay_us(rng),
                killed_while_writing);
    if (testing::Test::HasFatalFailure()) return;

    next_start(journal, root);
    const std::string now = Tree::read(file);
    EXPECT_TRUE(now == contents[0] || now == contents[1])
        << "neither old nor new: " << now.size() << " bytes";
    std::vector<std::string> expected{"e.txt"};
    if (linked) {
      EXPECT_TRUE(Tree::read(other) == now) << "the other name holds another content";
      expected.insert(expected.begin(), "e-link.txt");
    }
    EXPECT_EQ(names_in(root), expected) << "something of the write was left";
    EXPECT_TRUE(names_in(journal).empty()) << "an entry was left";
  }
  testing::Test::RecordProperty("killed_while_writing", killed_while_writing);
  EXPECT_GT(killed_while_writing, kRounds / 4) << "the kills missed the writes";
}

// 20 rounds of: a/e.txt holds content(0) and has a second hard link b/e-link.txt; the child
// rewrites a/e.txt again and again and is killed at a random moment; then the folder a is renamed
// a2, so that the next start finds no folder at the recorded path and the entry waits. Then, with
// `through_link`, content(1) is written through b/e-link.txt (its answer is true), the folder is
// renamed back and the program starts again: both names hold content(1), never the old content.
// Without it, a session opens the root: the file is found where it now lies, old or new, whole.
void kill_moved(bool through_link) {
  constexpr int kRounds = 20;
  Tree tree;
  const fs::path root = tree.root();
  const fs::path journal = tree.outside() / "writes-in-flight";
  const std::string contents[2] = {write_crash::content(0), write_crash::content(1)};
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 60'000);
  int killed_while_writing = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ec;
    fs::remove_all(root / "a", ec);
    fs::remove_all(root / "a2", ec);
    fs::remove_all(root / "b", ec);
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    Tree::write(root / "a" / "e.txt", contents[0]);
    fs::create_hard_link(root / "a" / "e.txt", root / "b" / "e-link.txt");
    kill_writer(root / "a", {journal.string(), root.string(), "write_text", "a/e.txt"}, false,
                delay_us(rng), killed_while_writing);
    if (testing::Test::HasFatalFailure()) return;

    fs::rename(root / "a", root / "a2");
    next_start(journal, root);
    fs::path folder = root / "a2";
    if (through_link) {
      const std::string said = next_start(journal, root, "write_once", "b/e-link.txt");
      ASSERT_EQ(said.find("error"), std::string::npos) << said;
      fs::rename(root / "a2", root / "a");
      folder = root / "a";
      next_start(journal, root);
      EXPECT_TRUE(Tree::read(folder / "e.txt") == contents[1]) << "a write that answered true was undone";
    } else {
      next_start(journal, root, "session");
    }
    const std::string now = Tree::read(folder / "e.txt");
    EXPECT_TRUE(now == contents[0] || now == contents[1])
        << "neither old nor new: " << now.size() << " bytes";
    EXPECT_TRUE(Tree::read(root / "b" / "e-link.txt") == now) << "the other name holds another content";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"e.txt"}) << "something of the write was left";
    EXPECT_TRUE(names_in(journal).empty()) << "an entry was left";
  }
  testing::Test::RecordProperty("killed_while_writing", killed_while_writing);
  EXPECT_GT(killed_while_writing, kRounds / 4) << "the kills missed the writes";
}

TEST(WriteKills, WriteTextKilledLeavesOldOrNewAndNothingBeside) { kill_writes("write_text", false); }

TEST(WriteKills, EditKilledLeavesOldOrNewAndNothingBeside) { kill_writes("edit", false); }

TEST(WriteKills, HardLinkedTargetKilledInPlaceGetsItsOldContentBack) {
  kill_writes("write_text", true);
}

TEST(WriteKills, AKilledWriteInAFolderMovedAwayIsFoundByASession) { kill_moved(false); }

TEST(WriteKills, AKilledWriteIsNeverUndoneAfterAWriteThroughItsOtherLink) { kill_moved(true); }

}  // namespace

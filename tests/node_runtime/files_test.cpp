/*
 * Runs the file actions of a session root on real temporary folders and compares both the result,
 * rendered as text, and what is on disk afterwards. Actions that change text take a context whose
 * caller needs an open directory scope, while the byte, folder and read actions work from the root
 * alone. The cases cover line selection, edits and their line endings, waiting for the write lock,
 * paths that lead outside the root, size limits, FIFOs, and what a whole-file write preserves.
 */
#include "node_runtime/files.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "via_json.hpp"
#include "node_runtime/beneath.hpp"
#include "../support/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using runtime_fixture::show;
using runtime_fixture::Tree;

// Each test gets its own tree, lock state and access table. Contexts are built per call, but they
// work on the same state_ and access_, so a scope opened once holds for later calls in that test
// until it is cancelled.
class FileActions : public ::testing::Test {
 protected:
  fs::path root() const { return tree_.root(); }
  // The default caller matches the one in open_scope; a context for another name would not be
  // covered by that scope.
  node_runtime::files::Context context(const std::string& caller = "conn:s") {
    return node_runtime::files::Context{root(), state_, access_, caller};
  }
  void open_scope(const std::string& caller = "conn:s") {
    ASSERT_TRUE(access_.register_scope(caller, std::make_shared<std::atomic<bool>>(true)));
  }
  Tree tree_;
  node_runtime::sessions::RuntimeState state_;
  paths::directory_access::DirectoryAccessState access_;
};

// Line endings are dropped at "\n" or "\r\n", while a lone "\r" stays part of the text: "x\ry\r"
// is one line. An offset past the end gives an empty string, not an error.
TEST_F(FileActions, ReadTextLines) {
  Tree::write(root() / "crlf.txt", "a\r\nb\nc");
  std::string many;
  for (int i = 1; i <= 10001; ++i) many += "line" + std::to_string(i) + "\n";
  Tree::write(root() / "many.txt", many);
  Tree::write(root() / "bad.txt", "ok\n\xff\xfe\nafter\n");
  Tree::write(root() / "cr.txt", "x\ry\r");
  Tree::write(root() / "empty.txt", "");
  struct Case {
    json::value params;
    std::string expected;
  } cases[] = {
      {{{"path", "crlf.txt"}, {"offsetLine", 1}, {"limitLines", 2}}, "\"   1 | a\\n   2 | b\""},
      {{{"path", "crlf.txt"}}, "\"   1 | a\\n   2 | b\\n   3 | c\""},
      {{{"path", "crlf.txt"}, {"offsetLine", 0}, {"limitLines", 0}}, "\"   1 | a\""},
      {{{"path", "crlf.txt"}, {"offsetLine", 3}}, "\"   3 | c\""},
      {{{"path", "crlf.txt"}, {"offsetLine", 4}}, "\"\""},
      {{{"path", "crlf.txt"}, {"offsetLine", 99}}, "\"\""},
      {{{"path", "crlf.txt"}, {"offsetLine", -2}, {"limitLines", 1}}, "\"   1 | a\""},
      {{{"path", "crlf.txt"}, {"offsetLine", 2.5}, {"limitLines", 1}}, "\"   1 | a\""},
      {{{"path", "many.txt"}, {"offsetLine", 10000}, {"limitLines", 2}},
       "\"10000 | line10000\\n10001 | line10001\""},
      {{{"path", "cr.txt"}}, "\"   1 | x\\ry\\r\""},
      {{{"path", "empty.txt"}}, "\"\""},
      {{{"path", "bad.txt"}, {"offsetLine", 3}}, "\"   3 | after\""},
      {{{"path", "bad.txt"}}, "error: stream did not contain valid UTF-8"},
      {{{"path", "missing.txt"}}, "error: No such file or directory (os error 2)"},
      {{{"path", "/workspace"}}, "error: Is a directory (os error 21)"},
      {{{"file", "x"}}, "error: 缺少参数 path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(via_json::read_text(root(), c.params)), c.expected)
        << common::json::write(c.params);
  }
  // Returned lines are joined without a final newline, so the line count is the number of newlines
  // plus one.
  auto counted = [&](json::value limit) {
    auto r = via_json::read_text(root(), {{"path", "many.txt"}, {"limitLines", limit}});
    EXPECT_TRUE(r.has_value());
    const std::string text(r->as_string());
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  // A request for 1000 lines is capped at 500. Limits that are negative, fractional or not numbers
  // fall back to 200 lines and raise no error.
  EXPECT_EQ(counted(1000), 500);
  EXPECT_EQ(counted(-5), 200);
  EXPECT_EQ(counted(2.5), 200);
  EXPECT_EQ(counted("7"), 200);
}

// An edit must match exactly once unless replaceAll is the boolean true; "yes" does not count, and
// zero matches fail even with replaceAll. Matching does not overlap: "aa" is found once in "aaa",
// which gives "ba".
TEST_F(FileActions, EditTable) {
  open_scope();
  // Line endings are compared in a common form and written back in the file's style. "two\nthree"
  // matches "two\r\nthree", and its replacement gets CRLF. A file that mixes both comes out with
  // CRLF throughout, even on lines the edit did not touch, while a plain "\n" file turns an
  // inserted "\r\n" into "\n".
  struct Case {
    std::string before;
    json::object params;
    std::string expected;  // the result
    std::string after;     // the file afterwards
  } cases[] = {
      {"one\r\ntwo\r\nthree\r\n", {{"oldText", "two\nthree"}, {"newText", "2\n3"}}, "{\"edited\":true}",
       "one\r\n2\r\n3\r\n"},
      {"mixed\r\nends\nhere", {{"oldText", "ends"}, {"newText", "E"}}, "{\"edited\":true}", "mixed\r\nE\r\nhere"},
      {"unix\nfile\n", {{"oldText", "file"}, {"newText", "a\r\nb"}}, "{\"edited\":true}", "unix\na\nb\n"},
      {"x y x", {{"oldText", "x"}, {"newText", "z"}},
       "error: Expected exactly one matching text; read the file again before editing", "x y x"},
      {"x y x", {{"oldText", "x"}, {"newText", "z"}, {"replaceAll", true}}, "{\"edited\":true}", "z y z"},
      {"x y x", {{"oldText", "x"}, {"newText", "z"}, {"replaceAll", "yes"}},
       "error: Expected exactly one matching text; read the file again before editing", "x y x"},
      {"abc", {{"oldText", "q"}, {"newText", "z"}, {"replaceAll", true}},
       "error: Expected exactly one matching text; read the file again before editing", "abc"},
      {"aaa", {{"oldText", "aa"}, {"newText", "b"}}, "{\"edited\":true}", "ba"},
      {"abc", {{"oldText", ""}, {"newText", "z"}}, "error: Invalid edit parameters", "abc"},
      {"abc", {{"oldText", "a"}, {"newText", std::string(4000001, 'n')}}, "error: Invalid edit parameters", "abc"},
      {"abc", {{"oldText", "a"}}, "error: 缺少参数 newText", "abc"},
      {"\xff\xfe", {{"oldText", "a"}, {"newText", "b"}}, "error: stream did not contain valid UTF-8", "\xff\xfe"},
  };
  // The file is rewritten before each case, so no case depends on the one before. Checking the
  // content after failures too proves that a refused edit leaves the bytes unchanged.
  for (const auto& c : cases) {
    Tree::write(root() / "e.txt", c.before);
    json::object params = c.params;
    params["path"] = "e.txt";
    EXPECT_EQ(show(via_json::edit(context(), params)), c.expected) << c.before;
    EXPECT_EQ(Tree::read(root() / "e.txt"), c.after) << c.before;
  }
  // One byte over four million is refused for the file itself, as it is for newText in the table
  // above.
  Tree::write(root() / "big.txt", std::string(4000001, 'a'));
  EXPECT_EQ(show(via_json::edit(context(), {{"path", "big.txt"}, {"oldText", "a"}, {"newText", "b"}})),
            "error: File too large for text editing");
}

// Waits until the file has been opened for reading and closed again.
void wait_for_read(int inotify) {
  // The kernel fills the buffer with inotify_event records, so it needs their alignment for the
  // cast below.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    // The descriptor is blocking, so this sleeps until an event arrives. A failed assertion here
    // returns from this helper alone; the calling test goes on.
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_CLOSE_NOWRITE) != 0) return;
      // Records vary in size: len counts the name bytes that follow the fixed header, and one read
      // may return several records.
      p += sizeof(inotify_event) + event->len;
    }
  }
}

// Forces the order read, outside change, lock granted. The edit must compare the file again once
// it has the lock, or it would overwrite the change made in between.
TEST_F(FileActions, EditRefusesAChangeMadeWhileWaiting) {
  open_scope();
  Tree::write(root() / "w.txt", "alpha beta");
  const int inotify = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // The watch must exist before the thread starts; otherwise the edit could open and close the
  // file unseen and the wait would not end.
  ASSERT_GE(::inotify_add_watch(inotify, (root() / "w.txt").c_str(), IN_CLOSE_NOWRITE), 0);
  // Taken before the edit starts, so that the edit can read the file but cannot get on to writing
  // it.
  auto held = state_.write_lock.lock();
  ASSERT_TRUE(held.has_value());
  std::string result;
  std::thread editor([&] {
    result = show(via_json::edit(context(), {{"path", "w.txt"}, {"oldText", "beta"}, {"newText", "gamma"}}));
  });
  wait_for_read(inotify);  // the edit has read the file and now waits for the write lock
  // The new content still holds "beta" exactly once, so the refusal can come only from noticing
  // the change, not from a failed match. This write closes a writable descriptor, which the watch
  // does not report.
  Tree::write(root() / "w.txt", "alpha beta!");
  { auto release = std::move(*held); }
  // The guard has to be released first: the edit is waiting for that lock, and joining earlier
  // would deadlock. Result is read only after the join, so the two threads do not race on it.
  editor.join();
  ::close(inotify);
  EXPECT_EQ(result, "error: File changed while waiting for permission; read the file again before editing");
  EXPECT_EQ(Tree::read(root() / "w.txt"), "alpha beta!");
}

TEST_F(FileActions, TextChangesNeedTheScopeAndTheApproval) {
  Tree::write(tree_.outside() / "notes.txt", "old");
  // The link lies beneath the root but resolves outside it, so a check of the path's text alone
  // would let the write through.
  fs::create_directory_symlink(tree_.outside(), root() / "out");
  // No scope: nothing is written.
  EXPECT_EQ(show(via_json::write_text(context(), {{"path", "a.txt"}, {"content", "x"}})),
            "error: 目录授权已取消，未执行原操作");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  open_scope();
  EXPECT_EQ(show(via_json::write_text(context(), {{"path", "d/a.txt"}, {"content", "x"}})), "true");
  EXPECT_EQ(show(via_json::write_text(context(), {{"path", "d/a.txt"}, {"content", "y"}, {"append", true}})),
            "true");
  EXPECT_EQ(Tree::read(root() / "d/a.txt"), "xy");
  // Append takes effect only for the boolean true. The number 1 counts as false, so "xy" is
  // replaced by "z", not extended to "xyz".
  EXPECT_EQ(show(via_json::write_text(context(), {{"path", "d/a.txt"}, {"content", "z"}, {"append", 1}})),
            "true");
  EXPECT_EQ(Tree::read(root() / "d/a.txt"), "z");
  EXPECT_EQ(show(via_json::write_text(context(), {{"path", "out/notes.txt"}, {"content", "new"}})),
            "error: 项目目录外的文件需要单次授权。");
  // The approval names the resolved file outside the root, not the path through the link that the
  // request uses.
  const std::string approved = (tree_.outside() / "notes.txt").string();
  EXPECT_EQ(show(via_json::write_text(
                context(), {{"path", "out/notes.txt"}, {"content", "new"}, {"approvedPath", approved}})),
            "true");
  EXPECT_EQ(Tree::read(tree_.outside() / "notes.txt"), "new");
  EXPECT_EQ(show(via_json::edit(
                context(), {{"path", "out/notes.txt"}, {"oldText", "new"}, {"newText", "newer"}, {"approvedPath", approved}})),
            "{\"edited\":true}");
  EXPECT_EQ(Tree::read(tree_.outside() / "notes.txt"), "newer");
  // Approval does not replace the scope: with the scope cancelled, the same approved path is
  // refused and the file keeps its content.
  access_.cancel_scope("conn:s");
  EXPECT_EQ(show(via_json::edit(
                context(), {{"path", "out/notes.txt"}, {"oldText", "newer"}, {"newText", "x"}, {"approvedPath", approved}})),
            "error: 目录授权已取消，未执行原操作");
  EXPECT_EQ(Tree::read(tree_.outside() / "notes.txt"), "newer");
}

TEST_F(FileActions, ByteFilesFoldersAndTheMarker) {
  using via_json::read;
  EXPECT_EQ(show(via_json::write(root(), {{"path", "a/b/c.txt"}, {"bytes", {104, 105}}})), "true");
  EXPECT_EQ(Tree::read(root() / "a/b/c.txt"), "hi");
  // "/workspace" stands for the session root in request paths, so this reads the file just written
  // by its relative path.
  EXPECT_EQ(show(read(root(), {{"path", "/workspace/a/b/c.txt"}})), "[104,105]");
  EXPECT_EQ(show(via_json::write(root(), {{"path", "/workspace"}, {"bytes", {1}}})),
            "error: 不能覆盖项目根目录");
  // 256 does not fit in a byte, a string is not a byte array, and the last request has no bytes at
  // all. Each is refused before the target is created, which the exists check confirms.
  EXPECT_TRUE(show(via_json::write(root(), {{"path", "x"}, {"bytes", {256}}})).starts_with("error: "));
  EXPECT_TRUE(show(via_json::write(root(), {{"path", "x"}, {"bytes", "hi"}})).starts_with("error: "));
  EXPECT_TRUE(show(via_json::write(root(), {{"path", "x"}})).starts_with("error: "));
  EXPECT_FALSE(fs::exists(root() / "x"));

  EXPECT_EQ(show(via_json::mkdir(root(), {{"path", "m/n/o"}})), "true");
  // Making a folder that already exists succeeds, but a regular file at that path is an error.
  EXPECT_EQ(show(via_json::mkdir(root(), {{"path", "m/n/o"}})), "true");
  EXPECT_TRUE(fs::is_directory(root() / "m/n/o"));
  EXPECT_EQ(show(via_json::mkdir(root(), {{"path", "a/b/c.txt"}})), "error: File exists (os error 17)");

  // Writing the marker twice succeeds, so callers may repeat it on a root that already has one.
  ASSERT_TRUE(node_runtime::files::write_marker(root()));
  ASSERT_TRUE(node_runtime::files::write_marker(root()));
  fs::create_directory_symlink(root() / "m", root() / "m-link");
  auto listed = via_json::readdir(root(), {{"path", "/workspace"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Directory order is unspecified, so entries are looked up by name.
  std::map<std::string, std::string> kinds;
  for (const auto& item : listed->as_array()) {
    kinds[std::string(item.at("name").as_string())] = common::json::write(item);
  }
  // The marker is on disk but is left out of the listing.
  EXPECT_EQ(kinds.count(".quorvane-initialized"), 0u);
  // Links are described as themselves: this one points to a folder, yet directory is false.
  EXPECT_EQ(kinds["m-link"], R"({"directory":false,"file":false,"name":"m-link","symlink":true})");
  EXPECT_EQ(kinds["m"], R"({"directory":true,"file":false,"name":"m","symlink":false})");

  // The missing parents z/y of the destination are created.
  EXPECT_EQ(show(via_json::rename(root(), {{"path", "a/b/c.txt"}, {"destination", "z/y/moved.txt"}})),
            "true");
  EXPECT_EQ(Tree::read(root() / "z/y/moved.txt"), "hi");
  EXPECT_EQ(show(via_json::rename(root(), {{"path", "/workspace"}, {"destination", "q"}})),
            "error: 不能重命名项目根目录");
  // The root is protected as a destination too, and the trailing slash does not hide it.
  EXPECT_EQ(show(via_json::rename(root(), {{"path", "m"}, {"destination", "/workspace/"}})),
            "error: 不能重命名项目根目录");

  // Removal takes the whole subtree, here m/n/o. Removing a path that does not exist also
  // succeeds, so a repeated request does no harm.
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "m"}})), "true");
  EXPECT_FALSE(fs::exists(root() / "m"));
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "never/there"}})), "true");
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "/workspace"}})), "error: 不能删除项目根目录");

  Tree::write(tree_.outside() / "ext.bin", "AB");
  EXPECT_EQ(show(via_json::read_external({{"path", (tree_.outside() / "ext.bin").string()}})), "[65,66]");
  // A relative path has no root to resolve against here, so it is refused before any lookup.
  EXPECT_EQ(show(via_json::read_external({{"path", "ext.bin"}})), "error: 外部文件必须使用绝对路径");
  EXPECT_EQ(show(via_json::read_external({{"path", tree_.outside().string()}})),
            "error: 文件不存在或不是普通文件");
  EXPECT_EQ(show(via_json::read_external({{"path", (tree_.outside() / "none").string()}})),
            "error: 文件不存在或不是普通文件");
}

// A file over the read limit is refused from its size: nothing of it is read, so a sparse
// file of any size costs neither time nor memory.
TEST_F(FileActions, ReadsOfFilesOverTheLimitAreRefusedUnread) {
  using test_support::kMiB;
  // Extending an empty file with truncate leaves a hole, so it reports the full size while storing
  // no data.
  const auto make = [](const fs::path& path, std::uint64_t size) {
    Tree::write(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  };
  make(root() / "big.bin", 512 * kMiB);
  // One byte over the limit is the smallest size that must be refused; it pins the boundary for
  // the external read.
  make(tree_.outside() / "big.bin", node_runtime::files::kMaxReadBytes + 1);
  const std::string refused = "error: 文件超过 256 MiB，无法读取";
  // The peak has to be reset before the baseline is taken, or an earlier high mark could hide what
  // these reads use.
  ASSERT_TRUE(test_support::reset_peak());
  const auto before = test_support::peak_resident_bytes();
  EXPECT_EQ(show(via_json::read(root(), {{"path", "big.bin"}})), refused);
  EXPECT_EQ(show(via_json::read_external({{"path", (tree_.outside() / "big.bin").string()}})),
            refused);
  // The comparison runs only where the resident size reflects this code's own use. Loading either
  // file would add at least 256 MiB, far above the 16 MiB left for noise.
  if (test_support::kResidentSizeIsOurs) {
    EXPECT_LT(test_support::peak_resident_bytes() - before, 16 * kMiB);
  }
}

// Opening a FIFO in blocking mode waits for the other end, and none is opened here, so an action
// that did so would hang the test. Each one must find out the file type without waiting.
TEST_F(FileActions, AFifoNeverBlocksAnAction) {
  open_scope();
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  const std::string fifo = (root() / "pipe").string();
  const std::string refused = "error: 目标不是普通文件";
  EXPECT_EQ(show(via_json::read(root(), {{"path", "pipe"}})), refused);
  EXPECT_EQ(show(via_json::read_text(root(), {{"path", "pipe"}})), refused);
  EXPECT_EQ(show(via_json::write(root(), {{"path", "pipe"}, {"bytes", {1}}})), refused);
  EXPECT_EQ(show(via_json::write_text(context(), {{"path", "pipe"}, {"content", "x"}})), refused);
  EXPECT_EQ(show(via_json::edit(context(), {{"path", "pipe"}, {"oldText", "a"}, {"newText", "b"}})),
            refused);
  EXPECT_EQ(show(via_json::read_external({{"path", fifo}})), "error: 文件不存在或不是普通文件");
  EXPECT_TRUE(show(via_json::readdir(root(), {{"path", "pipe"}})).starts_with("error: "));
  // An empty path lists the root. The pipe is its one entry, so index 0 is enough.
  auto listed = via_json::readdir(root(), {{"path", ""}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(common::json::write(listed->as_array().at(0)),
            R"({"directory":false,"file":false,"name":"pipe","symlink":false})");
  // Rename and remove act on the directory entry and need not open the pipe, so they work on it as
  // on any other name.
  EXPECT_EQ(show(via_json::rename(root(), {{"path", "pipe"}, {"destination", "pipe2"}})), "true");
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "pipe2"}})), "true");
  // A FIFO in place of the marker is refused too.
  ASSERT_EQ(::mkfifo((root() / ".quorvane-initialized").c_str(), 0600), 0);
  EXPECT_FALSE(node_runtime::files::write_marker(root()).has_value());
}

}  // namespace

namespace {

// Uses lstat, so a link is described itself and not its target. A failure is recorded but the
// function still returns, with a zeroed struct.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in `folder`, hidden ones included.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // Iteration order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A whole-file write replaces the file through a temporary beside it: the file keeps its mode
// (and, where this process may give it, its owner), a link to it stays a link, and nothing but
// the file is left in its folder. Where a new file would change what the target is (other hard
// links, a folder this process may not write) the write goes in place instead.
TEST_F(FileActions, WholeFileWritesKeepWhatTheFileIs) {
  open_scope();
  Tree::write(root() / "script.sh", "#!/bin/sh\necho old\n");
  ::chmod((root() / "script.sh").c_str(), 0751);
  // Kept to tell replacement from an in-place write. The temporary exists beside the old file
  // before taking its name, so the two cannot share an inode number.
  const auto script_inode = stat_of(root() / "script.sh").st_ino;
  ASSERT_EQ(show(node_runtime::files::write_text(context(), {.path = "script.sh", .content = "#!/bin/sh\necho new\n"})),
            "true");
  EXPECT_EQ(Tree::read(root() / "script.sh"), "#!/bin/sh\necho new\n");
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(stat_of(root() / "script.sh").st_mode & 07777, 0751u);
  EXPECT_NE(stat_of(root() / "script.sh").st_ino, script_inode) << "written in place, not replaced";

  // A link beneath the root: its target is replaced, the link stays.
  Tree::write(root() / "real/target.txt", "old target\n");
  fs::create_symlink("real/target.txt", root() / "link.txt");
  // The write has to resolve the link first: renaming a temporary onto link.txt would turn the
  // link into a regular file and leave the target old.
  ASSERT_EQ(show(node_runtime::files::edit(context(), {.path = "link.txt", .old_text = "old", .new_text = "new"})),
            R"({"edited":true})");
  EXPECT_TRUE(fs::is_symlink(root() / "link.txt"));
  EXPECT_EQ(Tree::read(root() / "real/target.txt"), "new target\n");
  EXPECT_EQ(listing(root() / "real"), std::vector<std::string>{"target.txt"});

  // Other hard links see the new content: written in place.
  Tree::write(root() / "shared.txt", "shared old\n");
  fs::create_hard_link(root() / "shared.txt", root() / "other-name.txt");
  // Renaming a new file over shared.txt would detach it from other-name.txt, which would keep the
  // old text.
  ASSERT_EQ(show(node_runtime::files::write(root(), {.path = "shared.txt", .bytes = std::string("shared new\n")})),
            "true");
  EXPECT_EQ(Tree::read(root() / "other-name.txt"), "shared new\n");

  // A new file gets 0666 less the umask.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(show(node_runtime::files::write(root(), {.path = "fresh/new.txt", .bytes = std::string("hi")})), "true");
  ::umask(mask);
  EXPECT_EQ(stat_of(root() / "fresh/new.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(listing(root() / "fresh"), std::vector<std::string>{"new.txt"});

  // The two cases need opposite rights: giving a file to another owner takes root, while root is
  // not stopped by a folder's missing write permission.
  if (::geteuid() == 0) {
    // Root may give the new file the old one's owner and group.
    Tree::write(root() / "theirs.txt", "theirs old\n");
    ASSERT_EQ(::chown((root() / "theirs.txt").c_str(), 4321, 4321), 0);
    ASSERT_EQ(show(node_runtime::files::write_text(context(), {.path = "theirs.txt", .content = "theirs new\n"})),
              "true");
    EXPECT_EQ(stat_of(root() / "theirs.txt").st_uid, 4321u);
    EXPECT_EQ(stat_of(root() / "theirs.txt").st_gid, 4321u);
  } else {
    // A folder this process may not write: the file itself is written in place.
    Tree::write(root() / "locked/file.txt", "locked old\n");
    ::chmod((root() / "locked").c_str(), 0555);
    // The result is stored, not asserted at once, so the folder is writable again before a failed
    // assertion can leave the test; otherwise the cleanup could not delete the file in it.
    const auto written = node_runtime::files::write_text(context(), {.path = "locked/file.txt", .content = "locked new\n"});
    ::chmod((root() / "locked").c_str(), 0755);
    ASSERT_EQ(show(written), "true");
    EXPECT_EQ(Tree::read(root() / "locked/file.txt"), "locked new\n");
  }
  // Lists what the steps above left directly in the root, with one name depending on the user. An
  // exact match also catches temporaries from any of the writes made there.
  std::vector<std::string> expected{"fresh",     "link.txt",   "other-name.txt",
                                     "real",      "script.sh",  "shared.txt",
                                     ::geteuid() == 0 ? "theirs.txt" : "locked"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(root()), expected) << "a temporary stayed behind";
}

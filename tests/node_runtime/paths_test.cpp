/*
 * Resolves caller-supplied paths against a project root and checks that file actions stay within
 * it. scoped() keeps the path as spelled after checking where its links lead, while
 * approved_file_change() answers the real target and accepts one outside the root only with a
 * matching approval. The tests then run reads, writes, renames and removals through the same links
 * and look at the disk for side effects. The last test replaces a folder with a link between two
 * walks, to show that the walk itself refuses links and does not rely on an earlier check.
 */
#include "node_runtime/paths.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "via_json.hpp"
#include "node_runtime/beneath.hpp"
#include "node_runtime/files.hpp"

namespace {

namespace fs = std::filesystem;
using runtime_fixture::show;
using runtime_fixture::Tree;

// A root with links of several kinds: to a folder inside, to the root itself, to the folder
// outside, and to targets that do not exist. Tests are free to change the tree, since each one
// gets its own.
class Scoping : public ::testing::Test {
 protected:
  void SetUp() override {
    Tree::write(root() / "src" / "a.ts", "a");
    Tree::write(root() / "file.txt", "plain");
    Tree::write(tree_.outside() / "secret.txt", "secret");
    fs::create_directory_symlink(tree_.outside(), root() / "out");
    // The target is relative, so it means missing.txt beside the link, inside the root.
    fs::create_symlink("missing.txt", root() / "dangling-in");
    fs::create_symlink(tree_.outside() / "new.txt", root() / "dangling-out");
    // A link from the root to itself, so self/self/src is a valid way to reach src.
    fs::create_directory_symlink(root(), root() / "self");
    fs::create_directory_symlink("src", root() / "src-link");
    // An alias lying beside the root. A path through it is refused by scoped() although it
    // resolves to a file inside the root.
    fs::create_directory_symlink(root(), tree_.base() / "alias");
  }
  fs::path root() const { return tree_.root(); }
  Tree tree_;
};

// Both "/workspace" and the empty path mean the root. Any of the tried paths with ".." is refused
// as invalid, even "src/../a.ts", which would stay inside, whereas names that do not exist yet are
// accepted so that they can be created.
TEST_F(Scoping, ScopedPaths) {
  const std::string outside = tree_.outside().string();
  const std::string r = root().string();
  struct Case {
    std::string path;
    std::string expected;  // a path relative to the root, "=" for the root, or "error: ..."
  } cases[] = {
      {"/workspace", "="},
      {"", "="},
      {"/workspace/", "="},
      {"/workspace//workspace", "="},
      {".", "="},
      {"/workspace/src/a.ts", "src/a.ts"},
      {"src/a.ts", "src/a.ts"},
      {"./src/./a.ts", "src/a.ts"},
      {r + "/src/a.ts", "src/a.ts"},
      {r, "="},
      {"new/dir/x.txt", "new/dir/x.txt"},
      {"src/../a.ts", "error: 项目路径无效"},
      {"..", "error: 项目路径无效"},
      {"/workspace/../x", "error: 项目路径无效"},
      {outside + "/secret.txt", "error: 路径超出项目目录"},
      {(tree_.base() / "alias" / "src" / "a.ts").string(), "error: 路径超出项目目录"},
      {"out", "error: 路径超出项目目录"},
      {"out/secret.txt", "error: 路径超出项目目录"},
      {"out/nothing/yet.txt", "error: 路径超出项目目录"},
      {"self/src/a.ts", "self/src/a.ts"},
      {"self", "self"},
      {"src-link/a.ts", "src-link/a.ts"},
      {"dangling-in", "dangling-in"},
      {"dangling-out", "error: 路径超出项目目录"},
      {"file.txt/x", "file.txt/x"},
      {r + "/../outside/secret.txt", "error: 项目路径无效"},
  };
  for (const auto& c : cases) {
    auto got = node_runtime::scoped(root(), c.path);
    std::string text;
    if (!got) {
      text = "error: " + got.error();
    } else if (*got == root()) {
      text = "=";
    } else {
      text = got->lexically_relative(root()).string();
    }
    EXPECT_EQ(text, c.expected) << "path: " << c.path;
  }
}

// "read" acts on the entry the scope check reached: links beneath the root lead to their
// targets, everything else fails as the walk of the path itself fails.
TEST_F(Scoping, ReadsTheEntryTheScopeCheckReached) {
  // Content kept ready under another name until dangling-in has been tried without a target.
  Tree::write(root() / "missing.txt.later", "x");
  // Bytes are answered as a list of numbers: "a" is [97] and "plain" is [112,108,97,105,110].
  struct Case {
    std::string path;
    std::string expected;  // the byte list, or "error: ..."
  } cases[] = {
      {"src/a.ts", "[97]"},
      {"/workspace/src/a.ts", "[97]"},
      {"self/src/a.ts", "[97]"},
      {"self/self/src-link/a.ts", "[97]"},
      {"src-link/a.ts", "[97]"},
      {root().string() + "/file.txt", "[112,108,97,105,110]"},
      {"dangling-in", "error: No such file or directory (os error 2)"},
      {"none.txt", "error: No such file or directory (os error 2)"},
      {"none/x.txt", "error: No such file or directory (os error 2)"},
      {"file.txt/x", "error: Not a directory (os error 20)"},
      {"dangling-out", "error: 路径超出项目目录"},
      {"out/secret.txt", "error: 路径超出项目目录"},
      {"src", "error: Is a directory (os error 21)"},
      {"src/../file.txt", "error: 项目路径无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(via_json::read(root(), {{"path", c.path}})), c.expected) << "path: " << c.path;
  }
  // A file made where a link pointed to nothing is read through the link.
  fs::rename(root() / "missing.txt.later", root() / "missing.txt");
  EXPECT_EQ(show(via_json::read(root(), {{"path", "dangling-in"}})), "[120]");
}

// Unlike scoped(), this check resolves the path first: "src/../src/a.ts" is accepted, while
// "new/../x.txt" fails, as "new" does not exist. Dangling links are refused whichever side they
// point to.
TEST_F(Scoping, ChangeTargetsAndApproval) {
  const fs::path out = tree_.outside();
  struct Case {
    std::string path;
    // The real path the user agreed to, or nothing. It is compared with the resolved target, a
    // trailing slash making no difference. A mismatch is refused even when the target lies inside
    // the root and would need no approval.
    std::optional<std::string> approved;
    std::string expected;  // the real target, or "error: ..."
  } cases[] = {
      {"src/a.ts", std::nullopt, (root() / "src/a.ts").string()},
      {"/workspace/new/dir/file.txt", std::nullopt, (root() / "new/dir/file.txt").string()},
      {"src/../src/a.ts", std::nullopt, (root() / "src/a.ts").string()},
      {"self/src/a.ts", std::nullopt, (root() / "src/a.ts").string()},
      {"new/../x.txt", std::nullopt, "error: 项目路径无效"},
      {"src", std::nullopt, "error: 目标不是普通文件"},
      {"dangling-in", std::nullopt, "error: 项目路径无效"},
      {"dangling-out", std::nullopt, "error: 项目路径无效"},
      {"file.txt/b", std::nullopt, "error: Not a directory (os error 20)"},
      {"out/secret.txt", std::nullopt, "error: 项目目录外的文件需要单次授权。"},
      {"out/secret.txt", (out / "secret.txt").string(), (out / "secret.txt").string()},
      {"out/secret.txt", (out / "secret.txt").string() + "/", (out / "secret.txt").string()},
      {"out/secret.txt", (out / "other.txt").string(), "error: 文件的实际路径已改变，请重新授权。"},
      {(out / "fresh.txt").string(), std::nullopt, "error: 项目目录外的文件需要单次授权。"},
      {(out / "fresh.txt").string(), (out / "fresh.txt").string(), (out / "fresh.txt").string()},
      {"src/a.ts", (root() / "src/a.ts").string(), (root() / "src/a.ts").string()},
      {"src/a.ts", (root() / "file.txt").string(), "error: 文件的实际路径已改变，请重新授权。"},
  };
  for (const auto& c : cases) {
    auto got = node_runtime::approved_file_change(root(), c.path, c.approved);
    EXPECT_EQ(got ? got->target.string() : "error: " + got.error(), c.expected)
        << "path: " << c.path << " approved: " << c.approved.value_or("-");
  }

  // The answer is null when no approval is needed, and otherwise the real path to be approved.
  EXPECT_EQ(show(via_json::file_change_target_action(root(), {{"path", "src/a.ts"}})), "null");
  EXPECT_EQ(show(via_json::file_change_target_action(root(), {{"path", "out/secret.txt"}})),
            "\"" + (out / "secret.txt").string() + "\"");
  EXPECT_EQ(show(via_json::file_change_target_action(root(), {{"paths", "x"}})), "error: 缺少参数 path");
}

TEST_F(Scoping, WritesThroughLinksNeverLeaveTheRoot) {
  // A byte write through a dangling link to outside creates nothing there.
  EXPECT_EQ(show(via_json::write(root(), {{"path", "dangling-out"}, {"bytes", {104, 105}}})),
            "error: 路径超出项目目录");
  // The error text alone would not show that nothing was created on the way, so the disk is
  // checked as well.
  EXPECT_FALSE(fs::exists(tree_.outside() / "new.txt"));
  // A dangling link that stays inside creates its target inside.
  EXPECT_EQ(show(via_json::write(root(), {{"path", "dangling-in"}, {"bytes", {104, 105}}})),
            "true");
  EXPECT_EQ(Tree::read(root() / "missing.txt"), "hi");
  // mkdir and rename through the outward link are refused too.
  EXPECT_EQ(show(via_json::mkdir(root(), {{"path", "out/made"}})), "error: 路径超出项目目录");
  EXPECT_FALSE(fs::exists(tree_.outside() / "made"));
  EXPECT_EQ(show(via_json::rename(root(), {{"path", "file.txt"}, {"destination", "out/moved"}})),
            "error: 路径超出项目目录");
  // The refused rename must leave its source in place.
  EXPECT_TRUE(fs::exists(root() / "file.txt"));
  // Removing through the outward link touches nothing outside.
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "out/secret.txt"}})), "error: 路径超出项目目录");
  EXPECT_EQ(Tree::read(tree_.outside() / "secret.txt"), "secret");
  // A link to a folder inside is removed itself, never what it points to.
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "src-link"}})), "true");
  // symlink_status looks at the link itself. A plain exists() follows links and would answer for
  // the folder behind it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "src-link")));
  EXPECT_EQ(Tree::read(root() / "src" / "a.ts"), "a");
}

TEST_F(Scoping, ALinkSwappedInAfterTheCheckIsRefusedAtTheMomentOfUse) {
  // The walk of an approved target never follows a link, wherever it appears.
  fs::create_directories(root() / "dir");
  // The folder is still a real one here, so the walk succeeds and reports the absent file through
  // `missing`.
  auto plain = node_runtime::beneath::walk_exact(root() / "dir" / "x.txt", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->missing);
  // This removes only an empty folder, which holds because the walk created nothing in it. The
  // link then takes over the same name.
  fs::remove(root() / "dir");
  fs::create_directory_symlink(tree_.outside(), root() / "dir");
  auto swapped = node_runtime::beneath::walk_exact(root() / "dir" / "x.txt", true);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error(), "文件的实际路径已改变，请重新授权。");
  EXPECT_FALSE(fs::exists(tree_.outside() / "x.txt"));
}

}  // namespace

// Removing trees by descriptors: what lies beyond a link, a mount point or the folder the
// removal started in is never touched.
#include "paths/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/fd.hpp"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qvx-tree-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.insert(entry.path().lexically_relative(folder).string());
  return out;
}

common::Fd folder(const fs::path& path) {
  return common::Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Links to files and folders outside, a FIFO and read-only folders:
// everything inside goes, links as links; what they pointed at stays.
TEST(RemoveBeneath, RemovesLinksAsLinksAndReadOnlyFoldersWhenAsked) {
  Scratch s;
  write(s.path() / "outside/keep.txt", "the user's");
  write(s.path() / "tree/a/b/file", "x");
  fs::create_directory_symlink(s.path() / "outside", s.path() / "tree/a/to-folder");
  fs::create_symlink(s.path() / "outside/keep.txt", s.path() / "tree/a/b/to-file");
  ASSERT_EQ(::mkfifo((s.path() / "tree/a/pipe").c_str(), 0600), 0);
  fs::permissions(s.path() / "tree/a/b", fs::perms(0500), fs::perm_options::replace);
  fs::permissions(s.path() / "tree/a", fs::perms(0500), fs::perm_options::replace);

  const auto parent = folder(s.path());
  ASSERT_TRUE(paths::tree::remove_beneath(parent.get(), "tree", {.make_writable = true}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.path() / "tree")));
  EXPECT_EQ(names(s.path() / "outside"), std::set<std::string>{"keep.txt"});

  // The entry itself a link to a folder: the link goes, the folder stays.
  fs::create_directory_symlink(s.path() / "outside", s.path() / "linked");
  ASSERT_TRUE(paths::tree::remove_beneath(parent.get(), "linked"));
  EXPECT_EQ(names(s.path() / "outside"), std::set<std::string>{"keep.txt"});
  // Nothing there is no error; a name that is not one component is refused.
  EXPECT_TRUE(paths::tree::remove_beneath(parent.get(), "missing"));
  EXPECT_FALSE(paths::tree::remove_beneath(parent.get(), "outside/keep.txt"));
  EXPECT_FALSE(paths::tree::remove_beneath(parent.get(), ".."));
  EXPECT_EQ(names(s.path() / "outside"), std::set<std::string>{"keep.txt"});
}

// open_exact follows no link on the way, the last component included.
TEST(OpenExact, RefusesLinksAnywhere) {
  Scratch s;
  fs::create_directories(s.path() / "real/inner");
  fs::create_directory_symlink(s.path() / "real", s.path() / "link");
  EXPECT_TRUE(paths::tree::open_exact(s.path() / "real/inner"));
  EXPECT_FALSE(paths::tree::open_exact(s.path() / "link/inner"));
  EXPECT_FALSE(paths::tree::open_exact(s.path() / "link"));
  EXPECT_FALSE(paths::tree::open_exact(s.path() / "real/../real"));
  EXPECT_FALSE(paths::tree::open_exact("relative"));
}

// A file system mounted inside the tree is not entered: the removal stops there and what the
// mount holds stays. Needs a private mount namespace (root); skipped otherwise.
TEST(RemoveBeneath, StopsAtAnotherFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Scratch s;
  write(s.path() / "tree/before", "x");
  fs::create_directories(s.path() / "tree/mnt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (s.path() / "tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(77);
    }
    write(s.path() / "tree/mnt/mounted", "on another file system");
    const auto parent = folder(s.path());
    auto removed = paths::tree::remove_beneath(parent.get(), "tree");
    const bool stopped = !removed && removed.error() == paths::tree::kOtherFileSystem;
    const bool kept = fs::exists(s.path() / "tree/mnt/mounted");
    // The mount point itself as the entry to remove.
    const auto tree = folder(s.path() / "tree");
    auto direct = paths::tree::remove_beneath(tree.get(), "mnt");
    const bool refused = !direct && direct.error() == paths::tree::kOtherFileSystem;
    ::_exit(stopped && kept && refused && fs::exists(s.path() / "tree/mnt/mounted") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

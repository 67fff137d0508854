// Unpacking untrusted tar.gz archives into real folders.
#include "sys/tar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../host_environment/fixtures.hpp"
#include "../support/tar_gz.hpp"
#include "common/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::tar_gz;
using Entry = test_support::TarEntry;
using env_test::TempDir;

// A temporary folder with the unpacking target "target" and a neighbour "outside" that no
// archive may reach.
class Tar : public testing::Test {
 protected:
  // The target is made up front because unpacking into a missing folder is expected to fail. The
  // text in "keep" lets a test tell an overwritten neighbour from an untouched one.
  Tar() {
    fs::create_directories(target());
    env_test::write_file(outside() / "keep", "untouched");
  }
  fs::path target() const { return dir / "target"; }
  fs::path outside() const { return dir / "outside"; }

  // Everything below `dir` except the target itself, as relative paths.
  std::vector<std::string> outside_listing() const {
    std::vector<std::string> out;
    // The iterator does not descend into folder links, so a link in the target that points outside
    // does not list the neighbour twice.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const auto rel = e.path().lexically_relative(dir.path()).string();
      // The slash in the prefix matters: a stray sibling such as "target2" would still be listed,
      // while "target/pkg" is left out.
      if (rel != "target" && !rel.starts_with("target/")) out.push_back(rel);
    }
    // Directory order is unspecified, and the tests compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }

  mode_t mode_of(const fs::path& p) const {
    struct stat st {};
    // lstat reports a link itself rather than what it points to. A missing path gives 0, which
    // equals none of the modes expected here.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  TempDir dir;
};

TEST_F(Tar, UnpacksFoldersFilesAndLinksInside) {
  // "pkg/bin" and "pkg/lib" have no entries of their own, so their parents must be created on the
  // way. A symbolic link's text is relative to the link's folder, but a hard link names its file
  // from the archive root. The last path reduces to "pkg/lib/dotted.txt".
  const auto archive = tar_gz({
      {"./", 'd'},
      {"pkg", 'd'},
      {"pkg/bin/tool", 'f', "#!/bin/sh\n", 0755},
      {"pkg/lib/data.txt", 'f', "data"},
      {"pkg/bin/alias", 'l', "../lib/data.txt"},
      {"pkg/same", 'l', "./lib"},
      {"pkg/lib/copy.txt", 'h', "pkg/lib/data.txt"},
      {"./pkg//lib/./dotted.txt", 'f', "dots"},
  });
  ASSERT_EQ(sys::tar::unpack_gz(archive, target()), common::Status());
  EXPECT_EQ(env_test::read_file(target() / "pkg/lib/data.txt"), "data");
  // The mask removes the file type and keeps the permission, set-id and sticky bits, so a stray
  // special bit would show.
  EXPECT_EQ(mode_of(target() / "pkg/bin/tool") & 07777, 0755u);
  EXPECT_EQ(fs::read_symlink(target() / "pkg/bin/alias"), "../lib/data.txt");
  EXPECT_EQ(env_test::read_file(target() / "pkg/bin/alias"), "data");
  // Equivalence means the same device and inode, so a copy with equal content would not pass as a
  // hard link.
  EXPECT_TRUE(fs::equivalent(target() / "pkg/lib/copy.txt", target() / "pkg/lib/data.txt"));
  EXPECT_EQ(env_test::read_file(target() / "pkg/lib/dotted.txt"), "dots");
  struct stat st {};
  ASSERT_EQ(::stat((target() / "pkg/lib/data.txt").c_str(), &st), 0);
  // A file stamped with the moment of unpacking would fail here.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST_F(Tar, SetIdBitsAreDroppedAndSpecialFilesSkipped) {
  // Only the nine permission bits may survive: 04755 and 02755 both become 0755, and 01644 becomes
  // 0644. "after" follows the device and the fifo to show that skipping them does not end the run.
  const auto archive = tar_gz({
      {"suid", 'f', "x", 04755},
      {"sgid", 'f', "x", 02755},
      {"sticky", 'f', "x", 01644},
      {"null", 'c', "", 0666},
      {"fifo", 'p', "", 0644},
      {"after", 'f', "still unpacked"},
  });
  ASSERT_EQ(sys::tar::unpack_gz(archive, target()), common::Status());
  EXPECT_EQ(mode_of(target() / "suid") & 07777, 0755u);
  EXPECT_EQ(mode_of(target() / "sgid") & 07777, 0755u);
  EXPECT_EQ(mode_of(target() / "sticky") & 07777, 0644u);
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "null")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "fifo")));
  EXPECT_EQ(env_test::read_file(target() / "after"), "still unpacked");
}

TEST_F(Tar, SpecialFilesCanBeRefused) {
  for (const char type : {'c', 'p'}) {
    const auto archive = tar_gz({{"pkg", 'd'}, {"pkg/first", 'f', "x"}, {"pkg/special", type}});
    // With refuse, the same kinds of entry that are skipped by default end the unpacking, and the
    // error names the entry.
    EXPECT_EQ(sys::tar::unpack_gz(archive, target(), sys::tar::SpecialEntries::refuse),
              std::unexpected(std::string("安装包包含不支持的条目：pkg/special")))
        << type;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "pkg/special")));
  }
}

TEST_F(Tar, EntriesAndLinksLeavingTheTargetFailTheUnpacking) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  };
  // In "link through a link" the text alone looks harmless: from "pkg", "here/../.." seems to go
  // down one and up two, ending at the target. But "here" is a link to "pkg" itself, so the first
  // ".." already reaches the target and the second leaves it. A check that only counts path parts
  // would accept it.
  const Case cases[] = {
      {"climbing path",
       {{"../outside/escaped", 'f', "x"}},
       "安装包包含目标目录之外的路径：../outside/escaped"},
      {"climbing later",
       {{"pkg/../../escaped", 'f', "x"}},
       "安装包包含目标目录之外的路径：pkg/../../escaped"},
      {"absolute path", {{"/tmp/escaped", 'f', "x"}}, "安装包包含目标目录之外的路径：/tmp/escaped"},
      {"link climbing out",
       {{"pkg/evil", 'l', "../../outside/keep"}},
       "安装包包含指向目标目录之外的链接：pkg/evil"},
      {"link through a link",
       {{"pkg/here", 'l', "."}, {"pkg/up", 'l', "here/../.."}},
       "安装包包含指向目标目录之外的链接：pkg/up"},
      {"absolute link",
       {{"pkg/abs", 'l', "/etc/passwd"}},
       "安装包包含指向目标目录之外的链接：pkg/abs"},
      {"hard link out",
       {{"pkg/hard", 'h', "../outside/keep"}},
       "安装包包含指向目标目录之外的链接：pkg/hard"},
      {"absolute hard link",
       {{"pkg/hard", 'h', "/etc/passwd"}},
       "安装包包含指向目标目录之外的链接：pkg/hard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = c.entries;
    // A valid entry after the bad one shows that unpacking stops at the error instead of skipping
    // the entry.
    entries.push_back({"last", 'f', "never reached"});
    const auto unpacked = sys::tar::unpack_gz(tar_gz(entries), target());
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), c.error);
    EXPECT_FALSE(fs::exists(target() / "last"));
    EXPECT_EQ(outside_listing(), (std::vector<std::string>{"outside", "outside/keep"}));
    EXPECT_EQ(env_test::read_file(outside() / "keep"), "untouched");
  }
}

TEST_F(Tar, ExistingLinksAreNeverWrittenThrough) {
  // A folder link and a file link inside the target, both pointing outside.
  fs::create_directory_symlink(outside(), target() / "dir-link");
  fs::create_symlink(outside() / "keep", target() / "file-link");

  // A link used as a folder on the way to an entry is an error, since following it would create
  // "outside/escaped".
  EXPECT_FALSE(sys::tar::unpack_gz(tar_gz({{"dir-link/escaped", 'f', "x"}}), target()));
  // A link at the entry's own name is replaced by a regular file. Opening it for writing instead
  // would overwrite "outside/keep".
  ASSERT_EQ(sys::tar::unpack_gz(tar_gz({{"file-link", 'f', "replaced"}}), target()),
            common::Status());
  EXPECT_FALSE(fs::is_symlink(target() / "file-link"));
  EXPECT_EQ(env_test::read_file(target() / "file-link"), "replaced");
  EXPECT_EQ(outside_listing(), (std::vector<std::string>{"outside", "outside/keep"}));
  EXPECT_EQ(env_test::read_file(outside() / "keep"), "untouched");
}

TEST_F(Tar, TargetReachedThroughALink) {
  // The ban on links covers what lies below the target, not the path by which the caller names the
  // target.
  fs::create_directory_symlink(target(), dir / "via");
  ASSERT_EQ(sys::tar::unpack_gz(tar_gz({{"pkg/file", 'f', "x"}}), dir / "via"), common::Status());
  EXPECT_EQ(env_test::read_file(target() / "pkg/file"), "x");
}

TEST_F(Tar, BrokenArchivesGiveTheReadersText) {
  // Random bytes hardly compress, so half of the archive is still a long piece of gzip data that
  // breaks off in the middle.
  const std::string whole = tar_gz({{"pkg/blob", 'f', common::random_bytes(256 * 1024)}});
  EXPECT_EQ(sys::tar::unpack_gz(whole.substr(0, whole.size() / 2), target()),
            std::unexpected(std::string("truncated gzip input")));
  EXPECT_FALSE(sys::tar::unpack_gz("not an archive at all", target()));
  // The archive is intact here, so the failure can only come from the missing folder.
  EXPECT_FALSE(sys::tar::unpack_gz(whole, dir / "missing"));
}

}  // namespace

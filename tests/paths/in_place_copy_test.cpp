// The old content of a write in place is copied to its backup, and back into the target, in
// pieces: a huge sparse target costs neither memory nor disk in proportion to its size, and its
// holes stay holes in the backup and in the target it is put back into.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/files.hpp"
#include "journal_folder.hpp"
#include "common/fd.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::names_in;
using test_support::read_file;

constexpr off_t kHuge = off_t{1} << 30;
// What a write of a huge sparse file may cost, in memory and in bytes stored, at most.
constexpr long long kBound = 64LL << 20;

using paths_test::Folder;

// A file of `size` bytes that holds only `pieces` (offset, bytes); the rest is never written.
void sparse(const fs::path& file, off_t size,
            const std::vector<std::pair<off_t, std::string>>& pieces) {
  common::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  for (const auto& [at, bytes] : pieces) {
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at),
              static_cast<ssize_t>(bytes.size()));
  }
}

struct stat stat_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st;
}

// The bytes of `file` at [at, at + n).
std::string bytes_at(const fs::path& file, off_t at, std::size_t n) {
  common::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out(n, '\0');
  const ssize_t got = fd ? ::pread(fd.get(), out.data(), n, at) : -1;
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

// Whether this file system keeps the holes of a file (the checks of holes need it).
bool keeps_holes(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  sparse(probe, kHuge, {{0, "x"}});
  const bool kept = stat_of(probe).st_blocks * 512 < kBound;
  fs::remove(probe);
  return kept;
}

// The process's peak resident memory (VmHWM), in KiB.
long long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// What `work` cost, run in a child process of its own: the growth of its peak resident memory
// over what it started with, the bytes it wrote to files (what it gave the disk to store), and
// whether it answered true.
struct Cost {
  bool ok = false;
  long long memory = 0;
  long long stored = 0;
};

template <typename Work>
Cost cost_of(Work work) {
  int report[2];
  if (::pipe(report) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // The peak of a child starts at what it has at the fork.
    const long long start = peak_kib();
    if (::write(report[1], &start, sizeof start) != static_cast<ssize_t>(sizeof start)) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  ::close(report[1]);
  long long start = -1;
  if (::read(report[0], &start, sizeof start) != static_cast<ssize_t>(sizeof start)) start = -1;
  ::close(report[0]);
  int status = 0;
  rusage usage{};
  Cost cost;
  if (::wait4(pid, &status, 0, &usage) != pid || start < 0) return cost;
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.memory = (static_cast<long long>(usage.ru_maxrss) - start) * 1024;
  cost.stored = static_cast<long long>(usage.ru_oublock) * 512;
  return cost;
}

common::Status replace_in_place(const fs::path& file, const std::string& bytes) {
  common::Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = file.filename().string();
  common::Fd existing(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  return paths::files::replace_file(
      {.dir = dir.get(), .name = name, .existing = existing.get(), .in_place_allowed = true},
      bytes);
}

// A hard-linked sparse file of 1 GiB written in place: the write holds a piece of it in memory at
// a time and stores only its data in the backup, which is gone once the write is done.
TEST(InPlaceCopy, AHugeSparseTargetIsBackedUpInBoundedMemoryAndSpace) {
  Folder base;
  if (!keeps_holes(base.path())) GTEST_SKIP() << "this file system keeps no holes";
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  fs::create_directories(folder);
  sparse(folder / "huge.bin", kHuge, {{0, "head"}, {kHuge / 2, "middle"}, {kHuge - 4, "tail"}});
  fs::create_hard_link(folder / "huge.bin", folder / "other.bin");

  const Cost cost = cost_of([&] {
    return paths::write_journal::start(journal) && replace_in_place(folder / "huge.bin", "x");
  });
  ASSERT_TRUE(cost.ok);
  EXPECT_LT(cost.memory, kBound);
  EXPECT_LT(cost.stored, kBound) << "the backup was not kept sparse";
  EXPECT_EQ(read_file(folder / "other.bin"), "x");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"huge.bin", "other.bin"}));
  EXPECT_TRUE(names_in(journal).empty());
}

// copy_content() gives its target the source's bytes and size, and the source's holes as holes,
// whatever the target held before (empty, longer, shorter), in a file on the same file system and
// in a file of memory (which the kernel does not copy into from a file on disk).
TEST(InPlaceCopy, ACopyKeepsTheBytesAndTheHoles) {
  Folder base;
  if (!keeps_holes(base.path())) GTEST_SKIP() << "this file system keeps no holes";
  // Larger than one piece of a copy, at offsets that are no multiple of it.
  constexpr off_t kSize = 2 << 20;
  std::string dense(700 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<char>('a' + i % 23);
  const fs::path source = base.path() / "source";
  struct Source {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> pieces;
  };
  const Source sources[] = {
      {"sparse", kSize, {{0, "head"}, {kSize / 2, "middle"}, {kSize - 4, "tail"}}},
      {"a hole first", kSize, {{kSize / 2, "middle"}}},
      {"all hole", kSize, {}},
      {"dense", static_cast<off_t>(dense.size()), {{0, dense}}},
      {"empty", 0, {}},
  };
  const std::pair<const char*, off_t> befores[] = {
      {"empty", 0}, {"longer", 3 << 20}, {"shorter", 64 << 10}};
  for (const auto& s : sources) {
    sparse(source, s.size, s.pieces);
    const std::string expected = read_file(source);
    for (const bool memory : {false, true}) {
      for (const auto& [before, length] : befores) {
        SCOPED_TRACE(std::string(s.name) + " into " + before + (memory ? " memory file" : " file"));
        const fs::path to = base.path() / "to";
        sparse(to, 0, {{0, std::string(static_cast<std::size_t>(length), 'x')}});
        common::Fd target(memory ? ::memfd_create("to", MFD_CLOEXEC)
                                 : ::open(to.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(target);
        if (memory) {
          ASSERT_EQ(::write(target.get(), read_file(to).data(), static_cast<std::size_t>(length)),
                    length);
        }
        common::Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(paths::files::copy_content(from.get(), target.get()));
        const fs::path copy =
            memory ? fs::path("/proc/self/fd") / std::to_string(target.get()) : to;
        EXPECT_TRUE(read_file(copy) == expected);
        // At most a few blocks more than the source's data takes.
        EXPECT_LE(stat_of(copy).st_blocks, stat_of(source).st_blocks + 64);
      }
    }
  }
}

// A write in place that fails midway (past the file-size limit) puts the old content back from
// its backup at once, holes kept, and leaves nothing beside the target.
TEST(InPlaceCopy, AFailedWriteInPlacePutsTheOldContentBackHolesKept) {
  Folder base;
  if (!keeps_holes(base.path())) GTEST_SKIP() << "this file system keeps no holes";
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  fs::create_directories(folder);
  constexpr off_t kSize = 16 << 20;
  sparse(folder / "shared.bin", kSize, {{0, "head"}, {kSize / 2, "middle"}, {kSize - 4, "tail"}});
  fs::create_hard_link(folder / "shared.bin", folder / "other.bin");
  const std::string old = read_file(folder / "shared.bin");
  const auto blocks = stat_of(folder / "shared.bin").st_blocks;

  const Cost cost = cost_of([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(kSize), static_cast<rlim_t>(kSize)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || !paths::write_journal::start(journal))
      return false;
    const auto written = replace_in_place(folder / "shared.bin",
                                          std::string(static_cast<std::size_t>(kSize) * 2, 'n'));
    return !written && written.error() == common::os_error(EFBIG);
  });
  ASSERT_TRUE(cost.ok);
  EXPECT_TRUE(read_file(folder / "other.bin") == old);
  EXPECT_LE(stat_of(folder / "other.bin").st_blocks, blocks + 64);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.bin", "shared.bin"}));
  EXPECT_TRUE(names_in(journal).empty());
}

// The next start restores a complete 1 GiB sparse backup of a killed write in place into its
// target, a piece at a time and holes kept.
TEST(InPlaceCopy, AReplayRestoresAHugeSparseBackupInBoundedMemoryAndSpace) {
  Folder base;
  if (!keeps_holes(base.path())) GTEST_SKIP() << "this file system keeps no holes";
  const fs::path journal = base.path() / "journal";
  const fs::path folder = base.path() / "project";
  fs::create_directories(folder);
  const std::vector<std::pair<off_t, std::string>> pieces{
      {0, "head"}, {kHuge / 2, "middle"}, {kHuge - 4, "tail"}};
  // Torn by the kill: "new" over the old content's first page, the file cut at that page's end.
  sparse(folder / "huge.bin", 4096, {{0, "newd"}});
  fs::create_hard_link(folder / "huge.bin", folder / "other.bin");
  const std::string backup = paths::files::temporary_name("huge.bin");
  sparse(folder / backup, kHuge, pieces);

  // A writer killed once its backup was complete.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!paths::write_journal::start(journal)) ::_exit(3);
    common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (::fstatat(dir.get(), "huge.bin", &st, AT_SYMLINK_NOFOLLOW) != 0) ::_exit(4);
    auto entry = paths::write_journal::Entry::begin(dir.get(), "huge.bin");
    if (!entry) ::_exit(5);
    // It was writing "new" over the huge old content.
    entry->expect("new", static_cast<std::uint64_t>(kHuge));
    if (!entry->name_backup(backup, false, st) || !entry->backup_ready()) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const Cost cost = cost_of([&] { return paths::write_journal::replay(journal).restored == 1; });
  ASSERT_TRUE(cost.ok);
  EXPECT_LT(cost.memory, kBound);
  EXPECT_LT(cost.stored, kBound);
  const auto st = stat_of(folder / "other.bin");
  EXPECT_EQ(st.st_size, kHuge);
  EXPECT_LT(st.st_blocks * 512, kBound) << "the holes were filled";
  for (const auto& [at, bytes] : pieces)
    EXPECT_EQ(bytes_at(folder / "other.bin", at, bytes.size()), bytes);
  EXPECT_EQ(bytes_at(folder / "other.bin", 4, 8), std::string(8, '\0'));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"huge.bin", "other.bin"}));
  EXPECT_TRUE(names_in(journal).empty());
}

}  // namespace

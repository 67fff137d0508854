// What the write journal's tests share: files put in place, writes through replace_file(), and
// writers killed at a chosen step of a write (header-only; include by path).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/files.hpp"
#include "common/fd.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace paths_test {

namespace fs = std::filesystem;
using test_support::read_file;

inline void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Replaces `file` through paths::files::replace_file, as the runtime's writes do, the current
// file open with `access` (O_RDWR, or O_WRONLY for a file this process may only write).
inline common::Status replace(const fs::path& file, const std::string& bytes, bool in_place_allowed = false,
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
inline void write_in_place_until(int dir, const std::string& name, const std::string& old,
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

inline void write_in_place_until(const fs::path& folder, const std::string& name, const std::string& next,
                          Step step, bool in_journal) {
  common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  write_in_place_until(dir.get(), name, read_file(folder / name), next, step, in_journal);
}

// `n` bytes of numbered lines that start with `seed`: two seeds differ in every page.
inline std::string content(char seed, std::size_t n) {
  std::string out;
  for (std::size_t line = 0; out.size() < n; ++line) {
    out += std::string(1, seed) + " line " + std::to_string(line) + " of the content\n";
  }
  out.resize(n);
  return out;
}

}  // namespace paths_test

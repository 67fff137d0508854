#include "paths/journal_settle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/fd.hpp"
#include "paths/file_bytes.hpp"
#include "paths/journal_identity.hpp"
#include "paths/journal_rule.hpp"

namespace paths::write_journal {
namespace {

using common::Fd;
namespace fs = std::filesystem;

constexpr const char* kKept = "kept";
constexpr std::string_view kKeptMarker = ".quorvane-kept-";
// Far more than any entry holds (its records of a path, four names and 16 bytes of digest per
// page: at most three records of a write in place of up to 2 GiB).
constexpr std::size_t kMaxEntry = 32 * 1024 * 1024;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

bool transient(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

// What stands at the name of a file an entry says its write made.
enum class Found { kOurs, kGone, kStranger, kError };

// Opens, without following a link, the file `name` in `dir` that an entry says its write made,
// and tells whether it is that very file (see the header).
Found open_made(int dir, const std::string& name, const Record::Made& made, Fd& out) {
  Fd file(::openat(dir, name.c_str(), O_RDONLY | kOpenFlags));
  if (!file) {
    if (errno == ENOENT) return Found::kGone;
    return transient(errno) ? Found::kError : Found::kStranger;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Found::kError;
  const bool mine =
      S_ISREG(st.st_mode) && (made.known ? same(st, made.dev, made.ino) && st.st_uid == made.uid
                                         : st.st_uid == ::geteuid() && st.st_nlink == 1);
  if (!mine) return Found::kStranger;
  out = std::move(file);
  return Found::kOurs;
}

// Removes the name `name` in `dir` when it still names the open file `fd`.
bool remove_made(int dir, const std::string& name, int fd) {
  struct stat now {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same(now, st.st_dev, st.st_ino)) {
    return false;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

void say(const std::string& line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

void say_stranger(const std::string& path) {
  say("写入日志记下的文件已被换成别的文件，未使用也未删除，目标保持原样: " + path + "\n");
}

void say_kept(const std::string& target, const std::string& kept) {
  say("写入被中断后目标已被改动，保留其现有内容: " + target + "；中断前的内容另存为: " + kept +
      "\n");
}

// A visible name for a kept copy of `target`'s old content that nobody can foresee:
// "<target>.quorvane-kept-<16 random hexadecimal digits>".
std::string kept_name(std::string_view target) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::clock());
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
  return std::string(target.substr(0, 200)) + std::string(kKeptMarker) + digits;
}

// Gives the backup (open as `backup`, named `name` in `from`) a new kept_name() in `to`, created
// exclusively (a new hard link of the very file opened, or, on a file system without them, a
// rename that replaces nothing), then removes its old name. The name given, or empty.
std::string rename_kept(int backup, int from, const std::string& name, int to,
                        std::string_view target) {
  const std::string self = "/proc/self/fd/" + std::to_string(backup);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string kept = kept_name(target);
    if (::linkat(AT_FDCWD, self.c_str(), to, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      (void)remove_made(from, name, backup);
      return kept;
    }
    if (errno == EEXIST) continue;
    if (::renameat2(from, name.c_str(), to, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return {};
  }
  return {};
}

// Where an entry's files are: its folder (open), the folder of its backup, and the folder's path
// for the messages.
struct Place {
  int folder;
  int backup_folder;
  int journal_folder;
  std::string path;
};

// The backup stays for the user under a name of its own: beside the target, or in the journal's
// own folder "kept" when it lay in the journal. kKeep when no name could be given (tried again
// later).
Settled keep_backup(const Record& r, const Place& at, int backup, Replayed& done) {
  std::string where = at.path;
  std::string kept;
  if (r.backup_place == Record::Place::kInJournal) {
    if (::mkdirat(at.journal_folder, kKept, 0700) != 0 && errno != EEXIST) return Settled::kKeep;
    Fd to(::openat(at.journal_folder, kKept, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return Settled::kKeep;
    kept = rename_kept(backup, at.backup_folder, r.backup, to.get(), r.target);
    auto path = path_of(to.get());
    where = path ? *path : std::string("<journal>/kept");
  } else {
    kept = rename_kept(backup, at.backup_folder, r.backup, at.folder, r.target);
  }
  if (kept.empty()) return Settled::kKeep;
  ++done.kept;
  say_kept((fs::path(at.path) / r.target).string(), (fs::path(where) / kept).string());
  return Settled::kDone;
}

// Settles a write in place whose backup is complete (open as `backup`, the very file the write
// made) by what its target holds (journal_rule.hpp).
Settled settle_target(const Record& r, const Place& at, int backup, bool retired, Replayed& done) {
  Fd target(::openat(at.folder, r.target.c_str(), O_RDWR | kOpenFlags));
  if (!target && transient(errno)) return Settled::kKeep;
  struct stat st {};
  const bool same_file = target && ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                         same(st, r.target_dev, r.target_ino);
  // Removed, replaced, a link in its place: it keeps that, and the old content stays.
  if (!same_file) return keep_backup(r, at, backup, done);
  const Holds holds = what_it_holds(target.get(), backup, r);
  bool restore = false;
  bool keep = false;
  switch (holds) {
    case Holds::kOld:
    case Holds::kNew:
      break;
    case Holds::kCut:
      restore = !retired;
      keep = retired;
      break;
    case Holds::kOther:
      // A retired entry's target was written in place since: that write made it whole. Without
      // digests (an older build's entry) nothing tells whole from torn.
      keep = !retired || !r.expected;
      break;
  }
  if (keep) return keep_backup(r, at, backup, done);
  if (restore) {
    if (!files::copy_content(backup, target.get())) return Settled::kKeep;
    ++done.restored;
  }
  (void)remove_made(at.backup_folder, r.backup, backup);
  return Settled::kDone;
}

}  // namespace

Settled settle(const Record& r, int journal_folder, bool retired, int found, Replayed& done) {
  const bool backed_up = r.backed_up() && ours(r.backup);
  Fd folder;
  std::string path = r.folder;
  if (found >= 0) {
    folder = Fd(::fcntl(found, F_DUPFD_CLOEXEC, 0));
    if (!folder) return Settled::kKeep;
    if (auto now = path_of(found)) path = *now;
  } else {
    folder = open_path_folder(r.folder);
    struct stat st {};
    if (!folder && transient(errno)) return Settled::kKeep;
    const bool here = folder && ::fstat(folder.get(), &st) == 0 && same(st, r.folder_dev, r.folder_ino);
    // Another folder (or a link) at the recorded path means the folder is away, not that nothing is
    // left to do: an entry whose target may be torn waits for it. Only a temporary or an
    // incomplete backup, which the target never depended on, is let go with it.
    if (!here) {
      const bool unreachable = !folder && errno != ELOOP && errno != ENOTDIR;
      return backed_up || unreachable ? Settled::kWait : Settled::kDone;
    }
  }
  if (!r.temporary.empty() && ours(r.temporary)) {
    Fd temporary;
    switch (open_made(folder.get(), r.temporary, r.temporary_made, temporary)) {
      case Found::kOurs:
        if (remove_made(folder.get(), r.temporary, temporary.get())) ++done.temporaries;
        break;
      case Found::kStranger:
        say_stranger((fs::path(path) / r.temporary).string());
        break;
      case Found::kError:
        return Settled::kKeep;
      case Found::kGone:
        break;
    }
  }
  if (r.backup.empty() || !ours(r.backup)) return Settled::kDone;
  const bool in_journal = r.backup_place == Record::Place::kInJournal;
  const Place at{folder.get(), in_journal ? journal_folder : folder.get(), journal_folder, path};
  Fd backup;
  switch (open_made(at.backup_folder, r.backup, r.backup_made, backup)) {
    case Found::kOurs:
      break;
    case Found::kGone:
      // The write finished and removed it.
      return Settled::kDone;
    case Found::kError:
      return Settled::kKeep;
    case Found::kStranger: {
      auto journal_path = path_of(journal_folder);
      say_stranger((fs::path(in_journal ? journal_path.value_or("<journal>") : path) / r.backup)
                       .string());
      return Settled::kDone;
    }
  }
  if (!r.ready) {
    // Killed while the backup was written: the target was not touched yet.
    (void)remove_made(at.backup_folder, r.backup, backup.get());
    return Settled::kDone;
  }
  return settle_target(r, at, backup.get(), retired, done);
}

std::vector<std::string> names_in(int folder, bool all) {
  std::vector<std::string> out;
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return out;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return out;
  }
  // The copy shares its position with `folder`, which an earlier listing left at the end.
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const bool entry = (name.ends_with(kEntrySuffix) && name.size() > kEntrySuffix.size()) ||
                       (name.ends_with(kRetiredSuffix) && name.size() > kRetiredSuffix.size());
    if (all || entry) out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

void in_parallel(std::size_t n, const std::function<void(std::size_t)>& work) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kWorthIt = 64;
  if (n < kWorthIt) return;
  std::atomic<std::size_t> next = 0;
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) work(i);
    });
  }
}

std::vector<Unsettled> settle_entries(int folder, int journal_folder, int found, Replayed& done,
                                      std::size_t& live) {
  std::vector<Unsettled> left;
  const std::vector<std::string> names = names_in(folder);
  in_parallel(names.size(), [&](std::size_t i) {
    char buffer[4096];
    Fd file(::openat(folder, names[i].c_str(), O_RDONLY | kOpenFlags));
    if (file) (void)!::read(file.get(), buffer, sizeof buffer);
  });
  for (const std::string& name : names) {
    Fd file(::openat(folder, name.c_str(), O_RDWR | kOpenFlags));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // Not an entry of ours (a link, a FIFO): its name goes, nothing it names is touched.
      if (!file && errno == ENOENT) continue;
      (void)::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    // Held by a live writer, or being retired.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      ++live;
      continue;
    }
    // Retired (renamed) while this waited for the lock.
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same(now, st.st_dev, st.st_ino)) {
      continue;
    }
    ++done.read;
    auto text = common::read_all(file.get(), kMaxEntry);
    const auto record = text ? Record::parse(*text) : std::nullopt;
    if (record) {
      const bool retired = name.ends_with(kRetiredSuffix);
      if (settle(*record, journal_folder, retired, found, done) != Settled::kDone) {
        left.push_back({name, *record});
        continue;
      }
      ++done.entries;
    }
    (void)::unlinkat(folder, name.c_str(), 0);
  }
  return left;
}

}  // namespace paths::write_journal

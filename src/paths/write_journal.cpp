#include "paths/write_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "paths/files.hpp"

namespace paths::write_journal {
namespace {

using common::Fd;
using files::copy_content;
using files::kTemporaryMarker;
using files::kTemporarySuffix;
using files::temporary_name;
namespace fs = std::filesystem;

constexpr std::string_view kVersion = "quorvane-write-4";
// Older builds' entries: "3" of appended records of its fields up to the digests, one record
// each of "2" of the same fields and of "1" of its fields up to "ready".
constexpr std::string_view kVersion3 = "quorvane-write-3";
constexpr std::string_view kVersion2 = "quorvane-write-2";
constexpr std::string_view kVersion1 = "quorvane-write-1";
constexpr std::size_t kFields1 = 11;
constexpr std::size_t kFields3 = 14;
constexpr std::size_t kFields = 20;
constexpr std::string_view kEntrySuffix = ".write";
constexpr std::string_view kBeside = "beside";
constexpr std::string_view kInJournal = "journal";
constexpr std::string_view kReady = "ready";
constexpr const char* kWaiting = "waiting";
constexpr const char* kKept = "kept";
constexpr const char* kFolderFile = "folder";
constexpr const char* kIndexFile = "index";
constexpr std::string_view kIndexVersion = "quorvane-waiting-1";
constexpr std::string_view kKeptSuffix = ".quorvane-kept";
constexpr std::string_view kUnsettled = "此文件夹中一次被中断的写入尚未恢复，暂不能写入";
constexpr std::uint64_t kPage = 4096;
// Far more than any entry holds (its records of a path, four names and 16 bytes of digest per page:
// at most three records of a write in place of up to 2 GiB).
constexpr std::size_t kMaxEntry = 32 * 1024 * 1024;
// Far more than any folder's path (at most some thousand levels of 255 bytes).
constexpr std::size_t kMaxPath = 4 * 1024 * 1024;

// A folder by its device and inode.
using FolderId = std::pair<dev_t, ino_t>;

std::mutex g_mutex;
std::shared_ptr<const Fd> g_journal;

std::shared_ptr<const Fd> journal() {
  std::lock_guard lock(g_mutex);
  return g_journal;
}

common::Status sync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

std::string entry_name() {
  const std::string unique = temporary_name("");
  // ".<marker><16 digits>.tmp" → "<16 digits>.write"
  const auto digits = unique.substr(1 + kTemporaryMarker.size(), 16);
  return digits + std::string(kEntrySuffix);
}

bool same(const struct stat& st, dev_t dev, ino_t ino);

// The path of the open folder `dir` found by climbing from it: each folder's name read from its
// parent's listing. For a path the kernel does not name through /proc (longer than PATH_MAX).
std::string path_by_climbing(int dir) {
  std::vector<std::string> names;
  struct stat st {};
  Fd here(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here || ::fstat(here.get(), &st) != 0) return {};
  for (std::size_t depth = 0;; ++depth) {
    Fd parent(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    if (!parent || ::fstat(parent.get(), &up) != 0 || depth > 8192) return {};
    // The root is its own parent.
    if (same(up, st.st_dev, st.st_ino)) break;
    const int own = ::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (listing == nullptr) {
      if (own >= 0) ::close(own);
      return {};
    }
    std::string name;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view entry(e->d_name);
      // Below a mount point, the listing's inode is not the mounted folder's.
      if (entry == "." || entry == ".." || (e->d_ino != st.st_ino && up.st_dev == st.st_dev))
        continue;
      struct stat child {};
      if (::fstatat(parent.get(), e->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 &&
          same(child, st.st_dev, st.st_ino)) {
        name = entry;
        break;
      }
    }
    ::closedir(listing);
    if (name.empty()) return {};
    names.push_back(std::move(name));
    here = std::move(parent);
    st = up;
  }
  std::string out;
  for (auto at = names.rbegin(); at != names.rend(); ++at) out += "/" + *at;
  return out.empty() ? std::string("/") : out;
}

// The path of an open folder, as the kernel knows it; one longer than the kernel names through
// /proc is found by climbing.
std::string path_of(int dir) {
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  std::string out(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n > 0 && static_cast<std::size_t>(n) < out.size()) {
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return path_by_climbing(dir);
}

// Opens the folder at the absolute `path` (not followed when its last component is a link),
// also one longer than the system takes in one call: in pieces shorter than PATH_MAX, each
// opened from the folder before it.
Fd open_path_folder(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (path.size() < PATH_MAX) return Fd(::open(path.c_str(), kFlags | O_NOFOLLOW));
  Fd at(::open("/", kFlags));
  for (std::size_t from = 1; at && from < path.size();) {
    std::size_t to = path.size();
    if (to - from >= PATH_MAX) {
      to = path.rfind('/', from + PATH_MAX - 1);
      if (to == std::string::npos || to <= from) {
        errno = ENAMETOOLONG;
        return Fd();
      }
    }
    const std::string piece = path.substr(from, to - from);
    const int flags = kFlags | (to == path.size() ? O_NOFOLLOW : 0);
    Fd next(::openat(at.get(), piece.c_str(), flags));
    const int error = errno;
    at = std::move(next);
    errno = error;
    from = to + 1;
  }
  return at;
}

void field(std::string& out, std::string_view value) {
  out.append(value);
  out.push_back('\0');
}

template <typename T>
bool number(std::string_view text, T& out) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<T>(value);
  return true;
}

bool digests_of(std::string_view hex, std::vector<std::uint64_t>& out) {
  if (hex.size() % 16 != 0) return false;
  out.reserve(hex.size() / 16);
  for (std::size_t at = 0; at < hex.size(); at += 16) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(hex.data() + at, hex.data() + at + 16, value, 16);
    if (error != std::errc() || end != hex.data() + at + 16) return false;
    out.push_back(value);
  }
  return true;
}

// A name that only our own writes give: a temporary or a backup of temporary_name().
bool ours(std::string_view name) {
  return name.size() > 1 && name.starts_with('.') && name.ends_with(kTemporarySuffix) &&
         name.find(kTemporaryMarker) != std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

bool same(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

bool zeros(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

bool read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The pieces a write in place is checked by: [offset, end) from `offset` (which is below
// max(old_size, new_size)), cut at every 4 KiB page boundary and at both sizes.
std::uint64_t piece_end(std::uint64_t offset, std::uint64_t old_size, std::uint64_t new_size) {
  std::uint64_t end = (offset / kPage + 1) * kPage;
  if (old_size > offset) end = std::min(end, old_size);
  if (new_size > offset) end = std::min(end, new_size);
  return end;
}

// The digest of one piece's bytes.
std::uint64_t digest(std::string_view bytes) {
  // FNV-1a, 64 bits.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Whether the target holds what a cut of the recorded write in place (or of a restore of its
// old content) leaves: see the file comment of the header. Reads a page of each file at a time.
bool left_by_the_write(int target, int backup, const Record& r) {
  struct stat tst {};
  struct stat bst {};
  if (!r.expected || ::fstat(target, &tst) != 0 || ::fstat(backup, &bst) != 0) return false;
  const std::uint64_t old_size = r.old_size, new_size = r.new_size;
  if (static_cast<std::uint64_t>(bst.st_size) != old_size) return false;
  const auto size = static_cast<std::uint64_t>(tst.st_size);
  // A copy of the backup back into the target may first cut it at the backup's first hole.
  const off_t hole = ::lseek(backup, 0, SEEK_HOLE);
  // Its position back at the start, for whoever reads it next.
  if (::lseek(backup, 0, SEEK_SET) != 0) return false;
  const std::uint64_t shortest =
      std::min({old_size, new_size, hole >= 0 ? static_cast<std::uint64_t>(hole) : old_size});
  if (size < shortest || size > std::max(old_size, new_size)) return false;
  char now[kPage], old[kPage];
  std::size_t piece = 0;
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t end = piece_end(at, old_size, new_size);
    const std::uint64_t cut = std::min(end, size);
    const auto length = static_cast<std::size_t>(cut - at);
    if (!read_at(target, now, length, at)) return false;
    const std::string_view current(now, length);
    bool fits = false;
    if (at < old_size) {
      // The old content's piece (the pieces never straddle the old size).
      if (!read_at(backup, old, length, at)) return false;
      fits = current == std::string_view(old, length);
    }
    // Zeros past the old end, or space reserved past the smaller size.
    if (!fits && at >= std::min(old_size, new_size)) fits = zeros(current);
    if (!fits && at < new_size) {
      if (piece >= r.digests.size()) return false;
      fits = cut == end && digest(current) == r.digests[piece];
    }
    if (!fits) return false;
    if (at < new_size) ++piece;
    at = end;
  }
  return true;
}

// Whether the target holds exactly the backup's bytes. Reads a page of each file at a time.
bool holds_the_old_content(int target, int backup) {
  struct stat tst {};
  struct stat bst {};
  if (::fstat(target, &tst) != 0 || ::fstat(backup, &bst) != 0 || tst.st_size != bst.st_size)
    return false;
  char now[kPage], old[kPage];
  const auto size = static_cast<std::uint64_t>(tst.st_size);
  for (std::uint64_t at = 0; at < size; at += kPage) {
    const auto length = static_cast<std::size_t>(std::min(kPage, size - at));
    if (!read_at(target, now, length, at) || !read_at(backup, old, length, at) ||
        std::string_view(now, length) != std::string_view(old, length)) {
      return false;
    }
  }
  return true;
}

enum class Settled { kDone, kKeep, kWait };

// Writes to the standard error, in one write, that a target changed after the kill and where
// its old content was kept.
void say_kept(const std::string& target, const std::string& kept) {
  const std::string line = "写入被中断后目标已被改动，保留其现有内容: " + target +
                           "；中断前的内容另存为: " + kept + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// What stands at the name of a file an entry says its write made.
enum class Found { kOurs, kGone, kStranger, kError };

// Opens, without following a link, the file `name` in `dir` that an entry says its write made,
// and tells whether it is that very file: a regular file of the device, inode and owner recorded
// when it was made. Where they were not recorded (an entry of an older build, or a kill between
// the file's creation and its record), one of this user's regular files of one link only.
Found open_made(int dir, const std::string& name, const Record::Made& made, Fd& out) {
  Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    if (errno == ENOENT) return Found::kGone;
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EIO) return Found::kError;
    return Found::kStranger;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Found::kError;
  const bool ours =
      S_ISREG(st.st_mode) && (made.known ? same(st, made.dev, made.ino) && st.st_uid == made.uid
                                         : st.st_uid == ::geteuid() && st.st_nlink == 1);
  if (!ours) return Found::kStranger;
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

// Writes to the standard error, in one write, that a file at a name of ours is not the one the
// write made, and was neither used nor removed.
void say_stranger(const std::string& path) {
  const std::string line =
      "写入日志记下的文件已被换成别的文件，未使用也未删除，目标保持原样: " + path + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Gives the backup (open as `backup`, named `name` in `from`) the first free name
// "<target>.quorvane-kept", "-2", ... in `to` (never replacing what stands there, never
// following a link): a new link of the very file opened, then its old name removed. The name
// given, or empty.
std::string rename_kept(int backup, int from, const std::string& name, int to,
                        std::string_view target) {
  const std::string self = "/proc/self/fd/" + std::to_string(backup);
  const std::string base = std::string(target.substr(0, 200)) + std::string(kKeptSuffix);
  for (int n = 1; n <= 100; ++n) {
    const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    if (::linkat(AT_FDCWD, self.c_str(), to, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      (void)remove_made(from, name, backup);
      return kept;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: renamed, never over another name.
    if (::renameat2(from, name.c_str(), to, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return {};
  }
  return {};
}

// The target changed after the kill: it keeps what it holds and the backup, under a name of its
// own, stays for the user. kKeep when it could not be renamed (tried again later).
Settled keep_backup(const Record& r, int folder, int backup_folder, int backup, int journal_folder,
                    Replayed& done) {
  std::string where;
  std::string kept;
  if (r.backup_place == Record::Place::kInJournal) {
    if (::mkdirat(journal_folder, kKept, 0700) != 0 && errno != EEXIST) return Settled::kKeep;
    Fd to(::openat(journal_folder, kKept, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return Settled::kKeep;
    kept = rename_kept(backup, backup_folder, r.backup, to.get(), r.target);
    where = path_of(to.get());
  } else {
    kept = rename_kept(backup, backup_folder, r.backup, folder, r.target);
    where = r.folder;
  }
  if (kept.empty()) return Settled::kKeep;
  ++done.kept;
  say_kept((fs::path(r.folder) / r.target).string(), (fs::path(where) / kept).string());
  return Settled::kDone;
}

// Writes the backup's content (the backup open as `backup`, the very file the write made) back
// into the target when the target is still what the write left; keeps the backup for the user
// when it is not. kKeep when the restore itself failed (it is tried again later).
Settled restore(const Record& r, int folder, int backup_folder, int backup, int journal_folder,
                Replayed& done) {
  Fd target(
      ::openat(folder, r.target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // Out of descriptors or memory, an I/O error: the entry is tried again later.
  if (!target && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EIO))
    return Settled::kKeep;
  struct stat tst {};
  const bool same_file = target && ::fstat(target.get(), &tst) == 0 && S_ISREG(tst.st_mode) &&
                         same(tst, r.target_dev, r.target_ino);
  // An older build's entry, whose target holds its old content already: nothing to put back.
  if (same_file && !r.expected && holds_the_old_content(target.get(), backup)) {
    (void)remove_made(backup_folder, r.backup, backup);
    return Settled::kDone;
  }
  // The target is no longer the file that was written (removed, replaced, a link in its place),
  // or holds what the write cannot have left: it keeps that, and the old content stays for the
  // user.
  if (!same_file || !left_by_the_write(target.get(), backup, r)) {
    return keep_backup(r, folder, backup_folder, backup, journal_folder, done);
  }
  if (auto copied = copy_content(backup, target.get()); !copied) return Settled::kKeep;
  ++done.restored;
  (void)remove_made(backup_folder, r.backup, backup);
  return Settled::kDone;
}

// Settles one entry: in its folder, opened by its recorded path, or `known` (an open descriptor
// of a folder, or -1) when that is the recorded one. A temporary or backup is used (removed,
// copied back, kept) only when it is the very file the write made (open_made()).
Settled settle(const Record& r, int journal_folder, Replayed& done, int known = -1) {
  struct stat st {};
  Fd folder;
  if (known >= 0 && ::fstat(known, &st) == 0 && same(st, r.folder_dev, r.folder_ino)) {
    folder = Fd(::fcntl(known, F_DUPFD_CLOEXEC, 0));
    if (!folder) return Settled::kKeep;
  } else {
    folder = open_path_folder(r.folder);
    if (!folder) {
      // A link now stands where the folder was: not the folder the write was in.
      if (errno == ELOOP || errno == ENOTDIR) return Settled::kDone;
      return Settled::kWait;
    }
    if (::fstat(folder.get(), &st) != 0) return Settled::kKeep;
    if (!same(st, r.folder_dev, r.folder_ino)) return Settled::kDone;
  }
  if (!r.temporary.empty() && ours(r.temporary)) {
    Fd temporary;
    switch (open_made(folder.get(), r.temporary, r.temporary_made, temporary)) {
      case Found::kOurs:
        if (remove_made(folder.get(), r.temporary, temporary.get())) ++done.temporaries;
        break;
      case Found::kStranger:
        say_stranger((fs::path(r.folder) / r.temporary).string());
        break;
      case Found::kError:
        return Settled::kKeep;
      case Found::kGone:
        break;
    }
  }
  if (r.backup.empty() || !ours(r.backup)) return Settled::kDone;
  const bool in_journal = r.backup_place == Record::Place::kInJournal;
  const int backup_folder = in_journal ? journal_folder : folder.get();
  Fd backup;
  switch (open_made(backup_folder, r.backup, r.backup_made, backup)) {
    case Found::kOurs:
      break;
    case Found::kGone:
      // The write finished and removed it.
      return Settled::kDone;
    case Found::kError:
      return Settled::kKeep;
    case Found::kStranger:
      say_stranger((fs::path(in_journal ? path_of(journal_folder) : r.folder) / r.backup).string());
      return Settled::kDone;
  }
  if (!r.ready) {
    // Killed while the backup was written: the target was not touched yet.
    (void)remove_made(backup_folder, r.backup, backup.get());
    return Settled::kDone;
  }
  return restore(r, folder.get(), backup_folder, backup.get(), journal_folder, done);
}

std::vector<std::string> names_in(int folder, bool entries) {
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
    if (entries) {
      if (name.ends_with(kEntrySuffix) && name.size() > kEntrySuffix.size()) out.emplace_back(name);
    } else if (name != "." && name != "..") {
      out.emplace_back(name);
    }
  }
  ::closedir(dir);
  return out;
}

Fd open_folder_at(int parent, const char* name, bool create) {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Fd();
  return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder a waiting group stands for, as its file "folder" names it; empty when that file is
// missing or incomplete.
std::string group_folder(int group) {
  Fd file(::openat(group, kFolderFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = common::read_all(file.get(), kMaxPath);
  if (!text || !text->ends_with('\0') || !text->starts_with('/')) return {};
  text->pop_back();
  return *text;
}

// Gives a group its file "folder" when it has none: written under a fresh name, then linked,
// so that a reader sees it whole or not at all.
void name_group_folder(int group, const std::string& folder) {
  if (!group_folder(group).empty()) return;
  const std::string draft = temporary_name(kFolderFile);
  Fd file(
      ::openat(group, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  std::string text = folder;
  text.push_back('\0');
  if (common::write_all(file.get(), text))
    (void)::linkat(group, draft.c_str(), group, kFolderFile, 0);
  (void)::unlinkat(group, draft.c_str(), 0);
}

std::string group_name(dev_t dev, ino_t ino) {
  return std::to_string(dev) + "-" + std::to_string(ino);
}

// The folder a group name "<device>-<inode>" stands for.
bool group_id(std::string_view name, FolderId& id) {
  const auto dash = name.find('-');
  return dash != std::string_view::npos && number(name.substr(0, dash), id.first) &&
         number(name.substr(dash + 1), id.second);
}

// Moves the entry `name` of the journal folder into its folder's waiting group (made, with its
// file "folder", the first time a replay needs it). No descriptor is kept per group: a journal
// may hold many thousands of them. False when it could not be moved (it stays where it is).
class Aside {
 public:
  explicit Aside(int journal_folder) : journal_(journal_folder) {}

  bool move(const std::string& name, const Record& r) {
    const std::string group = group_name(r.folder_dev, r.folder_ino);
    if (!waiting_) waiting_ = open_folder_at(journal_, kWaiting, true);
    if (!waiting_) return false;
    if (!made_.contains(group)) {
      Fd opened = open_folder_at(waiting_.get(), group.c_str(), true);
      if (!opened) return false;
      name_group_folder(opened.get(), r.folder);
      made_.emplace(group, r.folder);
    }
    const std::string to = group + "/" + name;
    return ::renameat(journal_, name.c_str(), waiting_.get(), to.c_str()) == 0;
  }

  // The groups moved into, by name, with their folder's path.
  const std::map<std::string, std::string>& made() const { return made_; }

 private:
  int journal_;
  Fd waiting_;
  std::map<std::string, std::string> made_;
};

// Replays the entries in `folder` (the journal folder itself, or one of its waiting groups
// when `group`); `target_folder` is an open descriptor of the folder the group waits for, or -1.
// Answers how many entries it left (held by a live writer, or waiting still).
std::size_t replay_entries(int folder, int journal_folder, bool group, Replayed& done, Aside& aside,
                           int target_folder = -1) {
  std::size_t left = 0;
  for (const std::string& name : names_in(folder, true)) {
    Fd file(
        ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // Not an entry of ours (a link, a FIFO): its name goes, nothing it names is touched.
      (void)::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    // Held by a live writer.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      ++left;
      continue;
    }
    ++done.read;
    auto text = common::read_all(file.get(), kMaxEntry);
    const auto record = text ? Record::parse(*text) : std::nullopt;
    if (record) {
      const Settled settled = settle(*record, journal_folder, done, target_folder);
      if (settled != Settled::kDone) {
        // Not settled now (its folder is away, or the restore failed): it waits in its
        // folder's group, where a later write to that folder settles it first.
        if (group) {
          name_group_folder(folder, record->folder);
          ++left;
        } else if (aside.move(name, *record)) {
          ++done.set_aside;
        } else {
          ++left;
        }
        continue;
      }
      ++done.entries;
    }
    (void)::unlinkat(folder, name.c_str(), 0);
  }
  return left;
}

// One waiting group as the index of waiting groups names it.
struct Group {
  std::string path;         // its folder's path
  std::uint64_t tried = 0;  // the replay that last tried to open the folder
};

// The index of the waiting groups ("waiting/index"): which replay this is, and each group's
// folder path and when it was last tried, so that a start neither reads a file per group nor
// opens every group's folder.
struct Index {
  std::uint64_t replays = 0;
  std::map<std::string, Group> groups;  // by group name
};

Index read_index(int waiting) {
  Index index;
  Fd file(::openat(waiting, kIndexFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return index;
  auto text = common::read_all(file.get(), kMaxEntry);
  if (!text) return index;
  std::vector<std::string_view> fields;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) return {};
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (fields.size() < 2 || fields[0] != kIndexVersion || (fields.size() - 2) % 3 != 0 ||
      !number(fields[1], index.replays)) {
    return {};
  }
  for (std::size_t at = 2; at < fields.size(); at += 3) {
    Group group{std::string(fields[at + 2]), 0};
    if (!number(fields[at + 1], group.tried)) return {};
    index.groups.emplace(std::string(fields[at]), std::move(group));
  }
  return index;
}

// Writes the index under a fresh name, then renames it over the old one: a reader sees one
// whole index or the other. An index that cannot be written costs the next start a read of each
// group's file "folder".
void write_index(int waiting, const Index& index) {
  std::string text;
  field(text, kIndexVersion);
  field(text, std::to_string(index.replays));
  for (const auto& [name, group] : index.groups) {
    field(text, name);
    field(text, std::to_string(group.tried));
    field(text, group.path);
  }
  const std::string draft = temporary_name(kIndexFile);
  Fd file(
      ::openat(waiting, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  if (!common::write_all(file.get(), text) ||
      ::renameat(waiting, draft.c_str(), waiting, kIndexFile) != 0) {
    (void)::unlinkat(waiting, draft.c_str(), 0);
  }
}

// Removes a group that holds no entry any more (its file "folder" and a draft of it that a kill
// left too). False when it still holds entries.
bool remove_group_if_empty(int waiting, const std::string& name, int group) {
  if (!names_in(group, true).empty()) return false;
  for (const std::string& left : names_in(group, false)) {
    if (left == kFolderFile || ours(left)) (void)::unlinkat(group, left.c_str(), 0);
  }
  (void)::unlinkat(waiting, name.c_str(), AT_REMOVEDIR);
  return true;
}

// Replays the waiting groups whose folder can be opened again, trying the folders of at most
// kTriesPerStart groups, those tried longest ago first; a group whose folder is still away is
// skipped without reading its entries. Answers the groups that wait after it.
Index replay_waiting(int journal_folder, Replayed& done, Aside& aside) {
  Fd waiting = open_folder_at(journal_folder, kWaiting, false);
  if (!waiting) return {};
  Index known = read_index(waiting.get());
  Index index;
  index.replays = known.replays + 1;
  for (const std::string& name : names_in(waiting.get(), false)) {
    FolderId id;
    if (name == kIndexFile || !group_id(name, id)) {
      // A draft of the index that a kill left.
      if (ours(name)) (void)::unlinkat(waiting.get(), name.c_str(), 0);
      continue;
    }
    auto at = known.groups.find(name);
    if (at != known.groups.end()) {
      index.groups.emplace(name, std::move(at->second));
      continue;
    }
    // A group the index does not know yet (set aside by this replay, or the index was lost).
    const auto made = aside.made().find(name);
    if (made != aside.made().end()) {
      index.groups.emplace(name, Group{made->second, index.replays});
      continue;
    }
    Fd group = open_folder_at(waiting.get(), name.c_str(), false);
    if (group) index.groups.emplace(name, Group{group_folder(group.get()), 0});
  }
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [name, group] : index.groups) order.emplace_back(group.tried, name);
  std::sort(order.begin(), order.end());
  if (order.size() > kTriesPerStart) order.resize(kTriesPerStart);
  for (const auto& [tried, name] : order) {
    Group& group = index.groups[name];
    if (group.tried == index.replays) continue;
    group.tried = index.replays;
    ++done.tried;
    if (!group.path.empty()) {
      Fd opened = open_path_folder(group.path);
      if (!opened && errno != ELOOP && errno != ENOTDIR) continue;
    }
    Fd folder = open_folder_at(waiting.get(), name.c_str(), false);
    if (!folder) continue;
    replay_entries(folder.get(), journal_folder, true, done, aside);
    if (remove_group_if_empty(waiting.get(), name, folder.get())) index.groups.erase(name);
  }
  done.waiting = index.groups.size();
  if (index.groups.empty()) {
    (void)::unlinkat(waiting.get(), kIndexFile, 0);
    (void)::unlinkat(journal_folder, kWaiting, AT_REMOVEDIR);
  } else {
    write_index(waiting.get(), index);
  }
  return index;
}

Replayed replay_in(int folder, Index* waiting = nullptr) {
  Replayed done;
  Aside aside(folder);
  replay_entries(folder, folder, false, done, aside);
  Index index = replay_waiting(folder, done, aside);
  if (waiting != nullptr) *waiting = std::move(index);
  return done;
}

// The waiting groups of the journal this process writes, by their folder's device and inode.
std::mutex g_waiting_mutex;
std::map<FolderId, std::string> g_waiting;  // the folder's path
std::atomic<bool> g_any_waiting = false;
// One settling of waiting groups at a time: a write waits until its folder's group is settled.
std::mutex g_settle_mutex;

void install_waiting(const Index& index) {
  std::lock_guard lock(g_waiting_mutex);
  g_waiting.clear();
  for (const auto& [name, group] : index.groups) {
    FolderId id;
    if (group_id(name, id)) g_waiting.emplace(id, group.path);
  }
  g_any_waiting = !g_waiting.empty();
}

void add_waiting(const Record& r) {
  std::lock_guard lock(g_waiting_mutex);
  g_waiting.emplace(FolderId{r.folder_dev, r.folder_ino}, r.folder);
  g_any_waiting = true;
}

// Replays the waiting group of the folder `id` (open as `folder`, or -1: opened by its path).
// Fails when entries of it are left (the folder is still away, or the restore failed).
common::Status settle_group(int journal_folder, FolderId id, int folder, Replayed& done) {
  const auto waits = [&] {
    std::lock_guard lock(g_waiting_mutex);
    return g_waiting.contains(id);
  };
  // A write to a folder that waits for nothing never waits for another folder's settling.
  if (!waits()) return {};
  std::lock_guard settling(g_settle_mutex);
  if (!waits()) return {};
  const std::string name = group_name(id.first, id.second);
  Fd waiting = open_folder_at(journal_folder, kWaiting, false);
  Fd group = waiting ? open_folder_at(waiting.get(), name.c_str(), false) : Fd();
  if (group) {
    Aside aside(journal_folder);
    replay_entries(group.get(), journal_folder, true, done, aside, folder);
    if (!remove_group_if_empty(waiting.get(), name, group.get()))
      return common::fail(std::string(kUnsettled));
  } else if (errno != ENOENT) {
    return common::fail(common::last_os_error());
  }
  std::lock_guard lock(g_waiting_mutex);
  g_waiting.erase(id);
  g_any_waiting = !g_waiting.empty();
  if (!g_any_waiting && waiting) {
    // The index names groups that are gone now: a later start drops them from it.
    (void)::unlinkat(waiting.get(), kIndexFile, 0);
    (void)::unlinkat(journal_folder, kWaiting, AT_REMOVEDIR);
  }
  return {};
}

common::Result<Fd> open_private_folder(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(common::err(ec));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return common::fail(common::last_os_error());
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return common::fail(common::last_os_error());
  if (st.st_uid != ::geteuid()) return common::fail(common::os_error(EPERM));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
    return common::fail(common::last_os_error());
  return folder;
}

}  // namespace

common::Result<Replayed> start(const fs::path& folder) {
  auto opened = open_private_folder(folder);
  if (!opened) return common::fail(opened.error());
  Index waiting;
  const Replayed done = replay_in(opened->get(), &waiting);
  install_waiting(waiting);
  auto shared = std::make_shared<const Fd>(std::move(*opened));
  std::lock_guard lock(g_mutex);
  g_journal = std::move(shared);
  return done;
}

void stop() {
  {
    std::lock_guard lock(g_mutex);
    g_journal.reset();
  }
  install_waiting({});
}

common::Status settle_folder(int dir) {
  if (!g_any_waiting) return {};
  const auto journal_folder = journal();
  if (!journal_folder) return {};
  struct stat st {};
  if (::fstat(dir, &st) != 0) return common::fail(common::last_os_error());
  Replayed done;
  return settle_group(journal_folder->get(), {st.st_dev, st.st_ino}, dir, done);
}

Replayed settle_waiting(const fs::path& folder) {
  Replayed done;
  const auto journal_folder = journal();
  if (!journal_folder || !g_any_waiting) return done;
  const std::string prefix = folder.string();
  std::vector<FolderId> beneath;
  {
    std::lock_guard lock(g_waiting_mutex);
    for (const auto& [id, path] : g_waiting) {
      if (path.starts_with(prefix) &&
          (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.ends_with('/')))
        beneath.push_back(id);
    }
  }
  for (const FolderId& id : beneath) (void)settle_group(journal_folder->get(), id, -1, done);
  return done;
}

Replayed replay(const fs::path& folder) {
  Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return {};
  return replay_in(opened.get());
}

std::string Record::serialize() const {
  std::string out;
  field(out, kVersion);
  field(out, folder);
  field(out, std::to_string(folder_dev));
  field(out, std::to_string(folder_ino));
  field(out, target);
  field(out, temporary);
  const bool backed = backup_place != Place::kNone;
  std::string_view place;
  if (backup_place == Place::kBeside) place = kBeside;
  if (backup_place == Place::kInJournal) place = kInJournal;
  field(out, place);
  field(out, backed ? std::string_view(backup) : std::string_view());
  field(out, backed ? std::to_string(target_dev) : std::string());
  field(out, backed ? std::to_string(target_ino) : std::string());
  field(out, ready ? kReady : std::string_view());
  field(out, expected ? std::to_string(old_size) : std::string());
  field(out, expected ? std::to_string(new_size) : std::string());
  std::string hex;
  if (expected) {
    hex.resize(digests.size() * 16);
    for (std::size_t i = 0; i < digests.size(); ++i) {
      std::snprintf(hex.data() + i * 16, 17, "%016llx",
                    static_cast<unsigned long long>(digests[i]));
    }
  }
  field(out, hex);
  for (const Made* made : {&temporary_made, &backup_made}) {
    field(out, made->known ? std::to_string(made->dev) : std::string());
    field(out, made->known ? std::to_string(made->ino) : std::string());
    field(out, made->known ? std::to_string(made->uid) : std::string());
  }
  return out;
}

std::optional<Record> Record::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    // A field without its end: only the last record of this version can be cut (its append was).
    if (end == std::string_view::npos) {
      if (fields.empty() || (fields[0] != kVersion && fields[0] != kVersion3)) return std::nullopt;
      break;
    }
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.empty()) return std::nullopt;
  const bool older = fields.size() == kFields1 && fields[0] == kVersion1;
  const bool single = fields.size() == kFields3 && fields[0] == kVersion2;
  const bool current = fields[0] == kVersion;
  if (!older && !single) {
    // Records of this version (or of "3") follow one another; the last whole one counts.
    const std::size_t n = current ? kFields : kFields3;
    const std::size_t whole = fields.size() / n;
    if ((!current && fields[0] != kVersion3) || whole == 0) return std::nullopt;
    for (std::size_t i = 0; i < whole; ++i) {
      if (fields[i * n] != fields[0]) return std::nullopt;
    }
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(whole * n), fields.end());
    fields.erase(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>((whole - 1) * n));
  }
  Record r;
  r.folder = fields[1];
  r.target = fields[4];
  r.temporary = fields[5];
  r.backup = fields[7];
  r.ready = fields[10] == kReady;
  if (!number(fields[2], r.folder_dev) || !number(fields[3], r.folder_ino)) return std::nullopt;
  if (!r.backup.empty()) {
    if (fields[6] == kInJournal) {
      r.backup_place = Place::kInJournal;
    } else if (fields[6] == kBeside) {
      r.backup_place = Place::kBeside;
    } else {
      return std::nullopt;
    }
    if (!number(fields[8], r.target_dev) || !number(fields[9], r.target_ino)) return std::nullopt;
  }
  if (!older && !fields[11].empty()) {
    r.expected = true;
    if (!number(fields[11], r.old_size) || !number(fields[12], r.new_size) ||
        !digests_of(fields[13], r.digests)) {
      return std::nullopt;
    }
  }
  if (current) {
    std::size_t at = kFields3;
    for (Made* made : {&r.temporary_made, &r.backup_made}) {
      if (!fields[at].empty()) {
        made->known = true;
        if (!number(fields[at], made->dev) || !number(fields[at + 1], made->ino) ||
            !number(fields[at + 2], made->uid)) {
          return std::nullopt;
        }
      }
      at += 3;
    }
  }
  if (!r.folder.starts_with('/') || r.target.empty() || r.target.find('/') != std::string::npos)
    return std::nullopt;
  return r;
}

common::Result<Entry> Entry::begin(int dir, std::string_view target, std::string_view temporary) {
  Entry entry;
  entry.journal_ = journal();
  if (!entry.journal_) return entry;
  struct stat st {};
  if (::fstat(dir, &st) != 0) return common::fail(common::last_os_error());
  Record& r = entry.record_;
  r.folder = path_of(dir);
  if (r.folder.empty()) return common::fail(common::os_error(ENOENT));
  r.folder_dev = st.st_dev;
  r.folder_ino = st.st_ino;
  r.target = target;
  r.temporary = temporary;
  for (int attempt = 0;; ++attempt) {
    entry.name_ = entry_name();
    Fd file(::openat(entry.journal_->get(), entry.name_.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
      entry.file_ = std::move(file);
      break;
    }
    if (errno != EEXIST || attempt == 8) return common::fail(common::last_os_error());
  }
  common::Status written = ::flock(entry.file_.get(), LOCK_EX) == 0
                               ? entry.append()
                               : common::fail(common::last_os_error());
  if (!written) {
    const std::string error = written.error();
    (void)::unlinkat(entry.journal_->get(), entry.name_.c_str(), 0);
    entry.file_.reset();
    return common::fail(error);
  }
  return entry;
}

Entry::~Entry() {
  if (!file_) return;
  (void)::unlinkat(journal_->get(), name_.c_str(), 0);
}

void Entry::keep() {
  file_.reset();
}

void Entry::wait() {
  if (!file_) return;
  // It waits in its folder's group, so that a later write there settles it first.
  Aside aside(journal_->get());
  if (aside.move(name_, record_)) add_waiting(record_);
  file_.reset();
}

common::Status Entry::append() {
  const std::string text = record_.serialize();
  const auto at = static_cast<off_t>(written_);
  if (auto appended = common::write_all_at(file_.get(), text, at); !appended) {
    // What part of it was written goes: the next record follows the last whole one.
    (void)!::ftruncate(file_.get(), at);
    return appended;
  }
  written_ += text.size();
  return {};
}

common::Status Entry::name_temporary(std::string_view name) {
  if (!file_ || name == record_.temporary) return {};
  record_.temporary = name;
  record_.temporary_made = {};
  return append();
}

namespace {

// What a write made, as it made it.
void made_of(Record::Made& made, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  made = {true, st.st_dev, st.st_ino, st.st_uid};
}

}  // namespace

common::Status Entry::made_temporary(int fd) {
  if (!file_) return {};
  made_of(record_.temporary_made, fd);
  return append();
}

common::Status Entry::made_backup(int fd) {
  if (!file_) return {};
  made_of(record_.backup_made, fd);
  return append();
}

common::Status Entry::name_backup(std::string_view name, bool in_journal,
                                  const struct stat& target) {
  if (!file_) return {};
  record_.backup_place = in_journal ? Record::Place::kInJournal : Record::Place::kBeside;
  record_.backup = name;
  record_.backup_made = {};
  record_.target_dev = target.st_dev;
  record_.target_ino = target.st_ino;
  return append();
}

void Entry::expect(std::string_view bytes, std::uint64_t old_size) {
  if (!file_) return;
  Record& r = record_;
  r.expected = true;
  r.old_size = old_size;
  r.new_size = bytes.size();
  r.digests.clear();
  for (std::uint64_t at = 0; at < r.new_size;) {
    const std::uint64_t end = piece_end(at, old_size, r.new_size);
    r.digests.push_back(digest(bytes.substr(at, end - at)));
    at = end;
  }
}

common::Status Entry::backup_ready() {
  if (!file_) return {};
  record_.ready = true;
  if (auto written = append(); !written) return written;
  if (auto synced = sync_fd(file_.get()); !synced) return synced;
  while (::fsync(journal_->get()) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

}  // namespace paths::write_journal

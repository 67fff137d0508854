#include "paths/write_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "paths/files.hpp"

namespace paths::write_journal {
namespace {

using common::Fd;
using files::kTemporaryMarker;
using files::kTemporarySuffix;
using files::temporary_name;
using files::copy_content;
namespace fs = std::filesystem;

constexpr std::string_view kVersion = "quorvane-write-1";
constexpr std::string_view kEntrySuffix = ".write";
constexpr std::string_view kBeside = "beside";
constexpr std::string_view kInJournal = "journal";
constexpr std::string_view kReady = "ready";
// Far more than any entry holds (a path and four names).
constexpr std::size_t kMaxEntry = 64 * 1024;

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

// The path of an open folder, as the kernel knows it.
std::string path_of(int dir) {
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void field(std::string& out, std::string_view value) {
  out.append(value);
  out.push_back('\0');
}

// One entry as read back.
struct Record {
  std::string folder;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string target;
  std::string temporary;
  std::string backup_place;  // "", kBeside or kInJournal
  std::string backup;
  dev_t target_dev = 0;
  ino_t target_ino = 0;
  bool ready = false;
};

template <typename T>
bool number(std::string_view text, T& out) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<T>(value);
  return true;
}

std::optional<Record> parse(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() != 11 || fields[0] != kVersion) return std::nullopt;
  Record r;
  r.folder = fields[1];
  r.target = fields[4];
  r.temporary = fields[5];
  r.backup_place = fields[6];
  r.backup = fields[7];
  r.ready = fields[10] == kReady;
  if (!number(fields[2], r.folder_dev) || !number(fields[3], r.folder_ino)) return std::nullopt;
  if (!r.backup.empty() &&
      (!number(fields[8], r.target_dev) || !number(fields[9], r.target_ino))) {
    return std::nullopt;
  }
  if (!r.folder.starts_with('/') || r.target.empty() || r.target.find('/') != std::string::npos)
    return std::nullopt;
  return r;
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

enum class Settled { kDone, kKeep };

// Writes the backup's content back into the target, when both are still what the entry named.
// kKeep when the restore itself failed (it is tried again at the next start).
Settled restore(const Record& r, int folder, int backup_folder, Replayed& done) {
  Fd backup(::openat(backup_folder, r.backup.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // Gone: the write finished and removed it.
  if (!backup) return Settled::kDone;
  struct stat bst {};
  if (::fstat(backup.get(), &bst) != 0 || !S_ISREG(bst.st_mode)) return Settled::kDone;
  Fd target(::openat(folder, r.target.c_str(),
                     O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat tst {};
  // The target is no longer the file that was written: the backup stays for the user.
  if (!target || ::fstat(target.get(), &tst) != 0 || !S_ISREG(tst.st_mode) ||
      !same(tst, r.target_dev, r.target_ino)) {
    return Settled::kDone;
  }
  if (auto copied = copy_content(backup.get(), target.get()); !copied) return Settled::kKeep;
  ++done.restored;
  (void)::unlinkat(backup_folder, r.backup.c_str(), 0);
  return Settled::kDone;
}

Settled settle(const Record& r, int journal_folder, Replayed& done) {
  Fd folder(::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // A link now stands where the folder was: not the folder the write was in.
    if (errno == ELOOP || errno == ENOTDIR) return Settled::kDone;
    return Settled::kKeep;
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return Settled::kKeep;
  if (!same(st, r.folder_dev, r.folder_ino)) return Settled::kDone;
  if (!r.temporary.empty() && ours(r.temporary) &&
      ::unlinkat(folder.get(), r.temporary.c_str(), 0) == 0) {
    ++done.temporaries;
  }
  if (r.backup.empty() || !ours(r.backup)) return Settled::kDone;
  const int backup_folder = r.backup_place == kInJournal ? journal_folder : folder.get();
  if (!r.ready) {
    // Killed while the backup was written: the target was not touched yet.
    (void)::unlinkat(backup_folder, r.backup.c_str(), 0);
    return Settled::kDone;
  }
  return restore(r, folder.get(), backup_folder, done);
}

std::vector<std::string> entries(int folder) {
  std::vector<std::string> out;
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return out;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.ends_with(kEntrySuffix) && name.size() > kEntrySuffix.size()) out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

Replayed replay_in(int folder) {
  Replayed done;
  for (const std::string& name : entries(folder)) {
    Fd file(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // Not an entry of ours (a link, a FIFO): its name goes, nothing it names is touched.
      (void)::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    // Held by a live writer.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    auto text = common::read_all(file.get(), kMaxEntry);
    const auto record = text ? parse(*text) : std::nullopt;
    if (record && settle(*record, folder, done) == Settled::kKeep) continue;
    if (record) ++done.entries;
    (void)::unlinkat(folder, name.c_str(), 0);
  }
  return done;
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
  const Replayed done = replay_in(opened->get());
  auto shared = std::make_shared<const Fd>(std::move(*opened));
  std::lock_guard lock(g_mutex);
  g_journal = std::move(shared);
  return done;
}

void stop() {
  std::lock_guard lock(g_mutex);
  g_journal.reset();
}

Replayed replay(const fs::path& folder) {
  Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return {};
  return replay_in(opened.get());
}

common::Result<Entry> Entry::begin(int dir, std::string_view target, std::string_view temporary) {
  Entry entry;
  entry.journal_ = journal();
  if (!entry.journal_) return entry;
  struct stat st {};
  if (::fstat(dir, &st) != 0) return common::fail(common::last_os_error());
  const std::string folder = path_of(dir);
  if (folder.empty()) return common::fail(common::os_error(ENOENT));
  field(entry.record_, kVersion);
  field(entry.record_, folder);
  field(entry.record_, std::to_string(st.st_dev));
  field(entry.record_, std::to_string(st.st_ino));
  field(entry.record_, target);
  entry.temporary_ = temporary;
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
                               ? entry.rewrite()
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

void Entry::keep() { file_.reset(); }

common::Status Entry::rewrite() {
  std::string text = record_;
  field(text, temporary_);
  if (backup_.empty()) {
    for (int i = 0; i < 4; ++i) field(text, "");
  } else {
    text.append(backup_);
  }
  field(text, ready_ ? kReady : std::string_view());
  const ssize_t n = ::pwrite(file_.get(), text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    return common::fail(n < 0 ? common::last_os_error() : common::os_error(ENOSPC));
  }
  // Only a shorter record leaves old bytes behind it.
  if (text.size() < written_ && ::ftruncate(file_.get(), static_cast<off_t>(text.size())) != 0)
    return common::fail(common::last_os_error());
  written_ = text.size();
  return {};
}

common::Status Entry::name_temporary(std::string_view name) {
  if (!file_ || name == temporary_) return {};
  temporary_ = name;
  return rewrite();
}

common::Status Entry::name_backup(std::string_view name, bool in_journal,
                                  const struct stat& target) {
  if (!file_) return {};
  backup_.clear();
  field(backup_, in_journal ? kInJournal : kBeside);
  field(backup_, name);
  field(backup_, std::to_string(target.st_dev));
  field(backup_, std::to_string(target.st_ino));
  return rewrite();
}

common::Status Entry::backup_ready() {
  if (!file_) return {};
  ready_ = true;
  if (auto written = rewrite(); !written) return written;
  if (auto synced = sync_fd(file_.get()); !synced) return synced;
  while (::fsync(journal_->get()) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

}  // namespace paths::write_journal

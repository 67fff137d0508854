#include "paths/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "paths/write_journal.hpp"

namespace paths::files {
namespace {

using common::Fd;

common::Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

// The bytes of a regular file. Opening never blocks (a FIFO or device fails instead of
// waiting for a writer).
common::Result<std::string> read_regular(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return common::fail(common::last_os_error());
  if (S_ISDIR(st.st_mode)) return common::fail(common::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return common::fail(common::os_error(EINVAL));
  return common::read_all(file.get());
}

// A file this write created beside its target (the temporary, or the backup of a write in
// place): its name is removed when it is dropped, unless it was renamed.
class Created {
 public:
  Created(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;
  ~Created() { remove(); }
  const std::string& name() const { return name_; }
  void renamed() { dir_ = -1; }
  void remove() {
    if (dir_ >= 0) (void)::unlinkat(dir_, name_.c_str(), 0);
    dir_ = -1;
  }

 private:
  int dir_;
  std::string name_;
};

bool refused(int error) {
  return error == EACCES || error == EPERM;
}

// The process's file-creation mask, read without changing it (umask(2) cannot read it without
// setting it, which would race with other threads creating files).
mode_t current_umask() {
  Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buffer[4096];
  const ssize_t n = status ? ::read(status.get(), buffer, sizeof buffer - 1) : -1;
  if (n > 0) {
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    const auto at = text.find("Umask:");
    if (at != std::string_view::npos) {
      return static_cast<mode_t>(std::strtoul(buffer + at + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

// Creates, owner-only and new (O_EXCL | O_NOFOLLOW: nothing that stands at the name is opened),
// a file of a fresh temporary_name() of `name` in `dir`, open with `access` (O_WRONLY or O_RDWR).
// `named` is told each name before it is tried. On failure `error` holds the errno.
template <typename Named>
common::Result<Fd> create_owner_only(int dir, std::string_view name, int access,
                                     std::string& chosen, int& error, Named&& named) {
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) chosen = temporary_name(name);
    (void)named(chosen);
    Fd fd(::openat(dir, chosen.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    error = errno;
    if (error != EEXIST || attempt == 8) return common::fail(common::os_error(error));
  }
}

// A descriptor that reads the open file `fd`: a second, read-only open of the same file where
// `fd` is open for writing only; none (-1) where `fd` itself reads.
common::Result<Fd> reader_of(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return common::fail(common::last_os_error());
  const bool readable = (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY;
  if (readable) return Fd();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  Fd reopened(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!reopened) return common::fail(common::last_os_error());
  return reopened;
}

common::Status sync_folder(int dir) {
  Fd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return common::fail(common::last_os_error());
  while (::fsync(folder.get()) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

// The backup of a write in place, open for reading and writing, and its name (none for an
// unnamed one).
struct Backup {
  Fd fd;
  std::unique_ptr<Created> name;
};

// Writes the backup of a write in place: the content of `old` (a descriptor that reads the
// target) copied into a new owner-only file beside the target (or in the journal folder when the
// target's folder takes no new file, or into an unnamed file of memory when there is no journal
// then), flushed together with its name and marked complete in the journal entry.
common::Result<Backup> write_backup(const Replacement& r, const struct stat& st, int old,
                                    write_journal::Entry& journal) {
  std::string name = temporary_name(r.name);
  int error = 0;
  int dir = r.dir;
  auto named = [&](const std::string& n) { return journal.name_backup(n, dir != r.dir, st); };
  auto fd = create_owner_only(dir, r.name, O_RDWR, name, error, named);
  const bool unnamed = !fd && refused(error) && !journal.active();
  if (unnamed) {
    fd = Fd(::memfd_create("backup", MFD_CLOEXEC));
    if (!*fd) fd = common::fail(common::last_os_error());
  } else if (!fd && refused(error)) {
    dir = journal.folder();
    name = temporary_name(r.name);
    fd = create_owner_only(dir, r.name, O_RDWR, name, error, named);
  }
  if (!fd) return common::fail(fd.error());
  Backup backup{std::move(*fd), unnamed ? nullptr : std::make_unique<Created>(dir, name)};
  if (auto made = journal.made_backup(backup.fd.get()); !made) return common::fail(made.error());
  if (auto copied = copy_content(old, backup.fd.get()); !copied)
    return common::fail(copied.error());
  if (journal.active()) {
    if (auto synced = sync_folder(dir); !synced) return common::fail(synced.error());
    if (auto ready = journal.backup_ready(); !ready) return common::fail(ready.error());
  }
  return backup;
}

// Writes `bytes` into the target in place, its old content kept in a backup until the write is
// done (replace_file()).
common::Status replace_in_place(const Replacement& r, std::string_view bytes,
                                write_journal::Entry& journal) {
  struct stat st {};
  if (::fstat(r.existing, &st) != 0) return common::fail(common::last_os_error());
  auto reader = reader_of(r.existing);
  if (!reader) return common::fail(reader.error());
  auto backup = write_backup(r, st, *reader ? reader->get() : r.existing, journal);
  if (!backup) return common::fail(backup.error());
  if (auto written = write_in_place(r.existing, bytes); !written) {
    if (!copy_content(backup->fd.get(), r.existing)) {
      // The old content stays in the backup, and the next start puts it back.
      if (backup->name) backup->name->renamed();
      journal.wait();
    }
    return written;
  }
  return {};
}

}  // namespace

common::Status write_in_place(int fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::fail(common::last_os_error());
  const auto size = static_cast<off_t>(bytes.size());
  if (size > st.st_size) {
    const int error = ::posix_fallocate(fd, 0, size);
    // A file system that cannot reserve space (EOPNOTSUPP) is written without the reservation.
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL)
      return common::fail(common::os_error(error));
  }
  if (auto written = common::write_all_at(fd, bytes, 0); !written) return written;
  if (::ftruncate(fd, size) != 0) return common::fail(common::last_os_error());
  return sync_data(fd);
}

common::Status replace_file(const Replacement& r, std::string_view bytes) {
  struct stat old {};
  const bool existing = r.existing >= 0;
  if (existing && ::fstat(r.existing, &old) != 0) return common::fail(common::last_os_error());
  const bool foreign_owner = existing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid());
  const bool linked = r.in_place_allowed && existing && old.st_nlink > 1;
  // A killed write of this very file that waits (through whatever name or folder) never writes
  // into it after this write: retired before anything changes. A write through a temporary puts
  // another file at the name and needs it only where the kernel gives the freed inode again.
  const common::Status retired =
      existing ? write_journal::before_write(old) : common::Status();

  std::string name = linked ? std::string() : temporary_name(r.name);
  auto begun = write_journal::Entry::begin(r.dir, r.name, name);
  // A journal that cannot be written costs a write through a temporary only the clean-up after a
  // kill; a write in place needs it.
  write_journal::Entry journal = begun ? std::move(*begun) : write_journal::Entry();
  const auto in_place = [&]() -> common::Status {
    if (!begun) return common::fail(begun.error());
    if (!retired) {
      return common::fail("未写入 " + std::string(r.name) +
                          "：此文件一次被中断的写入的记录无法更新 (" + retired.error() +
                          ")；请确认应用数据目录中的 writes-in-flight 文件夹可写后重试");
    }
    journal.expect(bytes, static_cast<std::uint64_t>(old.st_size));
    return replace_in_place(r, bytes, journal);
  };
  if (linked) return in_place();

  int error = 0;
  auto fd = create_owner_only(r.dir, r.name, O_WRONLY, name, error,
                              [&](const std::string& n) { return journal.name_temporary(n); });
  if (!fd) {
    if (r.in_place_allowed && existing && refused(error)) return in_place();
    return common::fail(fd.error());
  }
  Created temporary(r.dir, name);
  (void)journal.made_temporary(fd->get());
  if (existing && foreign_owner && ::fchown(fd->get(), old.st_uid, old.st_gid) != 0) {
    if (r.in_place_allowed && refused(errno)) {
      fd->reset();
      temporary.remove();
      return in_place();
    }
  }
  if (auto written = common::write_all(fd->get(), bytes); !written) return written;
  mode_t mode = r.new_mode != 0 ? r.new_mode : (0666 & ~current_umask());
  if (existing) mode = old.st_mode & 07777;
  if (::fchmod(fd->get(), mode) != 0) return common::fail(common::last_os_error());
  if (auto synced = sync_data(fd->get()); !synced) return synced;
  if (fd->close() != 0) return common::fail(common::last_os_error());
  const std::string target(r.name);
  if (::renameat(r.dir, name.c_str(), r.dir, target.c_str()) != 0) {
    const int rename_error = errno;
    // A sticky folder refuses to replace another user's file that this process may write.
    if (r.in_place_allowed && existing && refused(rename_error)) {
      temporary.remove();
      return in_place();
    }
    return common::fail(common::os_error(rename_error));
  }
  temporary.renamed();
  if (r.sync_folder) return sync_folder(r.dir);
  return {};
}

common::Result<std::optional<boost::json::value>> read_json(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<boost::json::value>{};
  auto text = read_regular(path);
  if (!text) return common::fail(text.error());
  auto value = common::json::parse(*text);
  if (!value) return common::fail(value.error());
  return std::optional<boost::json::value>(std::move(*value));
}

std::string err(const std::error_code& ec) { return common::err(ec); }

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  auto tmp = target;
  if (target.has_extension()) {
    tmp.replace_extension("json.tmp");
  } else {
    tmp += ".json.tmp";
  }
  return tmp;
}

common::Status write_json(const std::filesystem::path& target, const boost::json::value& value) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return common::fail(err(ec));
  }
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return common::fail(common::last_os_error());
  const std::string name = target.filename().string();
  // The file being replaced, only for its mode and owner: a link or a special file in its place
  // is replaced as it always was.
  Fd existing(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (existing && (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode))) existing.reset();
  // A new file of the application's is the user's alone, whatever the umask, from its first
  // moment under its name.
  return replace_file({.dir = dir.get(),
                       .name = name,
                       .existing = existing.get(),
                       .in_place_allowed = false,
                       .sync_folder = true,
                       .new_mode = 0600},
                      common::json::write(value));
}

std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              std::initializer_list<std::string_view> targets) {
  std::size_t removed = 0;
  for (const std::string_view target : targets) {
    const auto leftover = temporary_path(folder / std::string(target));
    if (::unlink(leftover.c_str()) == 0) ++removed;
  }
  return removed;
}

common::Status publish_new(const std::filesystem::path& source,
                           const std::filesystem::path& target) {
  if (::link(source.c_str(), target.c_str()) != 0) return common::fail(common::last_os_error());
  if (::unlink(source.c_str()) != 0) return common::fail(common::last_os_error());
  return {};
}

}  // namespace paths::files

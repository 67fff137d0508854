#include "paths/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fd.hpp"
#include "common/json.hpp"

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
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The temporary of one replacement: removed when it is dropped before it was renamed.
class Temporary {
 public:
  Temporary(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!renamed_) (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void renamed() { renamed_ = true; }

 private:
  int dir_;
  std::string name_;
  bool renamed_ = false;
};

bool refused(int error) {
  return error == EACCES || error == EPERM;
}

// Writes `bytes` into the open file `fd` from its start and cuts it there. The new size is
// reserved before the first byte is written, so a full disk leaves the old content whole.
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
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, size) != 0) return common::fail(common::last_os_error());
  return sync_data(fd);
}

// Creates the temporary of `r` (a fresh name unless the caller named it).
common::Result<Fd> create_temporary(const Replacement& r, std::string& name, int& error) {
  for (int attempt = 0;; ++attempt) {
    const bool fixed = !r.temporary.empty();
    name = fixed ? std::string(r.temporary) : temporary_name(r.name);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fixed ? O_TRUNC : O_EXCL);
    Fd fd(::openat(r.dir, name.c_str(), flags, 0666));
    if (fd) return fd;
    error = errno;
    if (fixed || error != EEXIST || attempt == 8) return common::fail(common::os_error(error));
  }
}

}  // namespace

std::string temporary_name(std::string_view name) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    random =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
  std::string out = ".";
  out.append(name.substr(0, 200));
  out.append(kTemporaryMarker);
  out.append(digits);
  out.append(kTemporarySuffix);
  return out;
}

common::Status replace_file(const Replacement& r, std::string_view bytes) {
  struct stat old {};
  const bool existing = r.existing >= 0;
  if (existing && ::fstat(r.existing, &old) != 0) return common::fail(common::last_os_error());
  const bool foreign_owner = existing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid());
  if (r.in_place_allowed && existing && old.st_nlink > 1) return write_in_place(r.existing, bytes);

  std::string name;
  int error = 0;
  auto fd = create_temporary(r, name, error);
  if (!fd) {
    if (r.in_place_allowed && existing && refused(error)) return write_in_place(r.existing, bytes);
    return common::fail(fd.error());
  }
  Temporary temporary(r.dir, name);
  if (existing) {
    if (foreign_owner && ::fchown(fd->get(), old.st_uid, old.st_gid) != 0) {
      if (r.in_place_allowed && refused(errno)) return write_in_place(r.existing, bytes);
    }
    if (::fchmod(fd->get(), old.st_mode & 07777) != 0) return common::fail(common::last_os_error());
  }
  if (auto written = common::write_all(fd->get(), bytes); !written) return written;
  if (auto synced = sync_data(fd->get()); !synced) return synced;
  if (fd->close() != 0) return common::fail(common::last_os_error());
  const std::string target(r.name);
  if (::renameat(r.dir, name.c_str(), r.dir, target.c_str()) != 0) {
    const int rename_error = errno;
    // A sticky folder refuses to replace another user's file that this process may write.
    if (r.in_place_allowed && existing && refused(rename_error)) {
      return write_in_place(r.existing, bytes);
    }
    return common::fail(common::os_error(rename_error));
  }
  temporary.renamed();
  if (r.sync_folder) {
    Fd folder(::openat(r.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return common::fail(common::last_os_error());
    if (auto synced = sync_data(folder.get()); !synced) return synced;
  }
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
  const std::string temporary = temporary_path(target).filename().string();
  // The file being replaced, only for its mode and owner: a link or a special file in its place
  // is replaced as it always was.
  Fd existing(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (existing && (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode))) existing.reset();
  return replace_file({.dir = dir.get(),
                       .name = name,
                       .existing = existing.get(),
                       .temporary = temporary,
                       .in_place_allowed = false,
                       .sync_folder = true},
                      common::json::write(value));
}

std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              std::initializer_list<std::string_view> targets) {
  std::size_t removed = 0;
  for (const std::string_view target : targets) {
    const auto leftover = temporary_path(folder / std::string(target));
    struct stat st {};
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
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

/*
 * Descriptor ownership comes first, then loops that carry a transfer through to its end. The
 * writers drop what the system took from the front of the view and go on with the rest. Both
 * readers share one loop, where the presence of an offset chooses between pread and read.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace common {

void Fd::reset(int fd) {
  // Handing in the descriptor already held must not close it, or the object would own a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // The member is cleared before the call, so even after a failed close the destructor does not
  // close the number again, when another file may already have it.
  return ::close(std::exchange(fd_, -1));
}

Result<Fd> Fd::duplicate() const {
  // Setting the flag in the same call leaves no moment in which another thread's fork and exec
  // could inherit the copy.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(last_os_error());
  return Fd(copy);
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // Without progress the loop would repeat the same write forever.
    if (n == 0) return fail(os_error(ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

namespace {

std::unexpected<std::string> too_large(std::string_view over_limit) {
  if (over_limit.empty()) return fail(os_error(EFBIG));
  return fail(std::string(over_limit));
}

// read_all() from the descriptor's position (`offset` none) or with pread from `offset`.
Result<std::string> read_to_end(int fd, std::optional<off_t> offset, std::size_t limit,
                                std::string_view over_limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  std::string out;
  if (S_ISREG(st.st_mode)) {
    // A failed lseek gives -1, which the next line treats as position 0; a position past the end
    // gives a size of 0.
    const off_t from = offset ? *offset : ::lseek(fd, 0, SEEK_CUR);
    const off_t rest = st.st_size - std::max<off_t>(from, 0);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(rest, 0));
    if (size > limit) return too_large(over_limit);
    out.reserve(static_cast<std::size_t>(size));
  }
  char buffer[65536];
  off_t at = offset.value_or(0);
  for (;;) {
    const ssize_t n =
        offset ? ::pread(fd, buffer, sizeof buffer, at) : ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return out;
    // The size is only an estimate, as a file can grow and pipes have none, so the limit is
    // checked again per chunk. out never exceeds limit, so the subtraction cannot wrap: with limit
    // 10 and 8 bytes held, a chunk of 3 fails.
    if (static_cast<std::size_t>(n) > limit - out.size()) return too_large(over_limit);
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

Result<std::string> read_all(int fd, std::size_t limit, std::string_view over_limit) {
  return read_to_end(fd, std::nullopt, limit, over_limit);
}

Result<std::string> read_all_at(int fd, off_t offset, std::size_t limit, std::string_view over_limit) {
  return read_to_end(fd, offset, limit, over_limit);
}

}  // namespace common

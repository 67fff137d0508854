#include "paths/file_bytes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/fd.hpp"

namespace paths::files {
namespace {

common::Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

// What copy_content() holds in memory at most: one piece.
constexpr std::size_t kCopyPiece = 256 * 1024;

// Errors of copy_file_range that only say the kernel does not copy between these two files.
bool no_kernel_copy(int error) {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == EBADF;
}

// Copies the bytes [at, end) of one file to the same offsets of another, kCopyPiece at a time.
class RangeCopy {
 public:
  RangeCopy(int from, int to) : from_(from), to_(to) {}

  // Answers the offset it reached: before `end` only where `from` ends sooner.
  common::Result<off_t> copy(off_t at, off_t end) {
    while (at < end) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, kCopyPiece));
      if (kernel_) {
        off_t in = at;
        off_t out = at;
        const ssize_t n = ::copy_file_range(from_, &in, to_, &out, want, 0);
        if (n > 0) {
          at += n;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !no_kernel_copy(errno)) return common::fail(common::last_os_error());
        // Nothing copied: the buffer tells an end of `from` from a kernel that copies nothing.
        if (n < 0) kernel_ = false;
      }
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyPiece);
      const ssize_t got = ::pread(from_, buffer_.get(), want, at);
      if (got < 0) {
        if (errno == EINTR) continue;
        return common::fail(common::last_os_error());
      }
      if (got == 0) return at;
      const std::string_view piece(buffer_.get(), static_cast<std::size_t>(got));
      if (auto written = common::write_all_at(to_, piece, at); !written) {
        return common::fail(written.error());
      }
      at += got;
    }
    return at;
  }

 private:
  int from_;
  int to_;
  bool kernel_ = true;
  std::unique_ptr<char[]> buffer_;
};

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

common::Status copy_content(int from, int to) {
  struct stat source {};
  struct stat target {};
  if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0)
    return common::fail(common::last_os_error());
  const off_t size = source.st_size;
  // The first hole (the end when there is none); a file system that cannot tell is all data.
  off_t hole = ::lseek(from, 0, SEEK_HOLE);
  const bool holes_known = hole >= 0;
  if (!holes_known) hole = size;
  hole = std::min(hole, size);
  if (target.st_size > hole && ::ftruncate(to, hole) != 0)
    return common::fail(common::last_os_error());
  RangeCopy copy(from, to);
  for (off_t at = 0; at < size;) {
    off_t data = at;
    off_t end = size;
    if (holes_known) {
      data = ::lseek(from, at, SEEK_DATA);
      // No data after `at`: the rest is a hole.
      if (data < 0 && errno == ENXIO) break;
      if (data >= 0) end = ::lseek(from, data, SEEK_HOLE);
      if (data < 0 || end < 0) return common::fail(common::last_os_error());
      end = std::min(end, size);
      if (data >= end) break;
    }
    auto reached = copy.copy(data, end);
    if (!reached) return common::fail(reached.error());
    // `from` was cut meanwhile: what it held up to its end is copied.
    if (*reached < end) break;
    at = end;
  }
  if (::ftruncate(to, size) != 0) return common::fail(common::last_os_error());
  return sync_data(to);
}

}  // namespace paths::files

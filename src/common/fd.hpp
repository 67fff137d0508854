// An owned file descriptor.
//
// The descriptor is closed when its owner is destroyed or given another one; ownership moves,
// never copies. Not thread-safe: one owner uses it at a time (the descriptor itself may of
// course be used from several threads through get()).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor held, ignoring errors, and takes `fd` (-1: none).
  void reset(int fd = -1);

  // Gives up ownership without closing and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }

  // Closes now and reports the outcome as close(2) does (0, or -1 with errno set): for a file
  // that was written, a failed close can mean lost data. Holding none answers 0.
  int close();

  // A second descriptor on the same open file, close-on-exec. Fails with the system's text.
  Result<Fd> duplicate() const;

 private:
  int fd_ = -1;
};

// Marks a descriptor close-on-exec so that no child process inherits it. Errors are ignored:
// the descriptor stays usable either way.
void set_close_on_exec(int fd);

// Writes every byte of `bytes` to `fd` (a blocking descriptor), going on after short writes
// and interruptions. Fails with the system's text; part of the bytes may have been written.
Status write_all(int fd, std::string_view bytes);

// write_all() from `offset` on, written with pwrite(2): the descriptor's position is neither
// used nor moved. A write that takes no byte fails with ENOSPC's text.
Status write_all_at(int fd, std::string_view bytes, off_t offset);

// No limit on the bytes read_all() reads.
inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// Reads `fd` (a blocking descriptor) from its position to its end, going on after short reads
// and interruptions. More than `limit` bytes fail with `over_limit`, or with the system's text
// for EFBIG when that is empty; a regular file is measured first, so that one larger than the
// limit is refused before anything is read and the text is allocated once. Other failures give
// the system's text.
Result<std::string> read_all(int fd, std::size_t limit = kNoReadLimit,
                             std::string_view over_limit = {});

// read_all() of the bytes from `offset` on, read with pread(2): the descriptor's position is
// neither used nor moved. A descriptor open for writing only fails (EBADF).
Result<std::string> read_all_at(int fd, off_t offset, std::size_t limit = kNoReadLimit,
                                std::string_view over_limit = {});

}  // namespace common

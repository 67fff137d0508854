// A small real file system for one test: a tmpfs of a given size mounted on a fresh folder, with
// a filler file that takes all of its space but a chosen amount.
//
// Mounting needs root and a mount namespace of the test's own, so that nothing else sees the
// mount and it vanishes with the test (tests/private-mounts.sh makes one and sets
// QVX_PRIVATE_MOUNTS). Without it available() is false and the test skips.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace full_disk {

namespace fs = std::filesystem;

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    if (std::getenv("QVX_PRIVATE_MOUNTS") == nullptr) return;
    std::string pattern = (fs::temp_directory_path() / "qvx-full-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("qvx-full-disk", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  static constexpr const char* kSkipReason =
      "needs root and a mount namespace of its own (run through tests/private-mounts.sh)";
  bool available() const { return mounted_; }
  const fs::path& path() const { return path_; }

  // Fills the file system, then gives back `spare` bytes: what is left for the next write.
  // False when the filler could not be written.
  bool fill_leaving(std::size_t spare) {
    const fs::path filler = path_ / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 16, 'f');
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) {
        ::close(fd);
        return false;
      }
      break;
    }
    // Single bytes fill the last page.
    while (::write(fd, "f", 1) == 1) {
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > spare &&
                    ::ftruncate(fd, st.st_size - static_cast<off_t>(spare)) == 0;
    ::close(fd);
    return ok;
  }
  // Gives the filler's space back.
  void empty() { ::unlink((path_ / ".filler").c_str()); }

 private:
  fs::path path_;
  bool mounted_ = false;
};

}  // namespace full_disk

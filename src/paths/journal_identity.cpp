/*
 * Turns open folders into absolute paths and back, and walks folder trees, working from
 * descriptors with the *at calls so that a path may be longer than one system call takes.
 * path_of() asks /proc first and climbs through ".." only while that gives nothing, with name_in()
 * finding the name of each level in its parent; open_path_folder() goes the other way, down from
 * the root. The climb and the walk both read folders through Listing, which moves the read
 * position of the descriptor it is given.
 */
#include "paths/journal_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace paths::write_journal {
namespace {

using common::Fd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// What the kernel names the open `fd` through /proc; empty when it does not (ENAMETOOLONG).
std::string proc_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  // readlink() cuts a long name silently, so a result that fills the buffer counts as cut; the one
  // byte beyond PATH_MAX makes that visible.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A listing of the open folder `dir` that owns its own descriptor.
struct Listing {
  explicit Listing(int dir) {
    // closedir() also closes the descriptor under the stream, so the stream gets a duplicate and
    // the caller's stays open. The duplicate shares its read position with `dir`: without the
    // rewind below, a folder listed before would look empty.
    const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    dir_ = ::fdopendir(own);
    if (dir_ == nullptr) {
      ::close(own);
      return;
    }
    ::rewinddir(dir_);
  }
  ~Listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  explicit operator bool() const { return dir_ != nullptr; }
  // Valid only on a listing that opened. The entry returned may be overwritten by the next call.
  const dirent* next() { return ::readdir(dir_); }

 private:
  DIR* dir_ = nullptr;
};

// The name under which the folder of status `st` stands in its open parent `parent` (of status
// `up`).
common::Result<std::string> name_in(int parent, const struct stat& up, const struct stat& st) {
  Listing listing(parent);
  if (!listing) {
    return common::fail("无法确定文件夹的完整路径：一个上级文件夹不可列出 (" +
                        common::last_os_error() + ")");
  }
  while (const dirent* e = listing.next()) {
    const std::string_view entry(e->d_name);
    // Below a mount point, the listing's inode is not the mounted folder's.
    if (entry == "." || entry == ".." || (e->d_ino != st.st_ino && up.st_dev == st.st_dev))
      continue;
    // The listing's inode is only a quick filter; this status decides, and at a mount point it is
    // that of the mounted folder.
    struct stat child {};
    if (::fstatat(parent, e->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 &&
        same(child, st.st_dev, st.st_ino)) {
      return std::string(entry);
    }
  }
  return common::fail(common::os_error(ENOENT));
}

}  // namespace

common::Result<std::string> path_of(int dir) {
  std::vector<std::string> names;
  struct stat st {};
  // Opening "." gives the climb a descriptor of its own to replace, so the caller's `dir` stays as
  // it is.
  Fd here(::openat(dir, ".", kFolderFlags));
  if (!here || ::fstat(here.get(), &st) != 0) return common::fail(common::last_os_error());
  std::string prefix;
  for (std::size_t depth = 0; prefix.empty(); ++depth) {
    prefix = proc_path(here.get());
    if (!prefix.empty()) break;
    Fd parent(::openat(here.get(), "..", kFolderFlags));
    struct stat up {};
    if (!parent || ::fstat(parent.get(), &up) != 0) return common::fail(common::last_os_error());
    if (depth > 8192) return common::fail(common::os_error(ENAMETOOLONG));
    // The root is its own parent.
    if (same(up, st.st_dev, st.st_ino)) {
      prefix = "/";
      break;
    }
    auto name = name_in(parent.get(), up, st);
    if (!name) return common::fail(name.error());
    names.push_back(std::move(*name));
    // `here` and `st` move up together, since name_in() looks in the next parent for the folder
    // that `st` describes.
    here = std::move(parent);
    st = up;
  }
  // Each name brings its own slash, so the root's is dropped: "/" with the names c, b (deepest
  // first) gives "/b/c".
  std::string out = prefix == "/" ? std::string() : prefix;
  for (auto at = names.rbegin(); at != names.rend(); ++at) out += "/" + *at;
  return out.empty() ? std::string("/") : out;
}

Fd open_path_folder(const std::string& path) {
  if (path.size() < PATH_MAX) return Fd(::open(path.c_str(), kFolderFlags | O_NOFOLLOW));
  Fd at(::open("/", kFolderFlags));
  for (std::size_t from = 1; at && from < path.size();) {
    std::size_t to = path.size();
    if (to - from >= PATH_MAX) {
      // The last slash at or before this index leaves a piece of at most PATH_MAX - 1 bytes, room
      // for its terminator. Finding none past `from` means that a single name is too long.
      to = path.rfind('/', from + PATH_MAX - 1);
      if (to == std::string::npos || to <= from) {
        errno = ENAMETOOLONG;
        return Fd();
      }
    }
    const std::string piece = path.substr(from, to - from);
    // Links at the end of earlier pieces are followed, as they would be in the middle of a path
    // opened whole.
    const int flags = kFolderFlags | (to == path.size() ? O_NOFOLLOW : 0);
    Fd next(::openat(at.get(), piece.c_str(), flags));
    // Replacing `at` lets go of the folder before it, which may overwrite the errno the caller is
    // to see.
    const int error = errno;
    at = std::move(next);
    errno = error;
    from = to + 1;
  }
  return at;
}

namespace {

// One level of walk_folders(): returns false when the walk is to stop.
bool walk_level(int folder, dev_t dev, std::size_t depth, std::size_t& visited,
                const std::function<bool(int, const struct stat&)>& visit) {
  Listing listing(folder);
  if (!listing) return true;
  while (const dirent* e = listing.next()) {
    const std::string_view name(e->d_name);
    // Some file systems report no type; O_DIRECTORY in the open below then sorts out what is not a
    // folder.
    if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    Fd child(::openat(folder, e->d_name, kFolderFlags | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!child || ::fstat(child.get(), &st) != 0 || st.st_dev != dev) continue;
    if (++visited > kWalkLimit || !visit(child.get(), st)) return false;
    // Depth 0 handles the root's children, so folders at depth 63 are visited but not entered: 64
    // levels. A false result passes up through the callers and ends the whole walk, not just this
    // branch.
    if (depth + 1 < kWalkDepth && !walk_level(child.get(), dev, depth + 1, visited, visit))
      return false;
  }
  return true;
}

}  // namespace

void walk_folders(int root, const std::function<bool(int, const struct stat&)>& visit) {
  struct stat st {};
  if (::fstat(root, &st) != 0) return;
  std::size_t visited = 0;
  (void)walk_level(root, st.st_dev, 0, visited, visit);
}

}  // namespace paths::write_journal

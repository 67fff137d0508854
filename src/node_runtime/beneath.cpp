/*
 * Turns a path into an open parent folder plus one final name, and runs file operations on that
 * pair. walk() starts at a session root, tracks its position in a Trail and feeds the targets of
 * symbolic links back into its queue of components; walk_exact() starts at "/" and refuses links.
 * Both give an Entry, which the open, replace and remove functions use through its folder
 * descriptor, so the path text is not resolved a second time. An empty name in an Entry stands for
 * the folder itself, and each operation has its own answer to that case.
 */
#include "node_runtime/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/c_text.hpp"
#include "node_runtime/errors.hpp"
#include "paths/files.hpp"
#include "paths/tree.hpp"

namespace node_runtime::beneath {
namespace fs = std::filesystem;
namespace {

// Counted over a whole walk, not per component: the 40th link is still followed and the 41st fails
// with ELOOP, which also ends a cycle such as a link that points to itself.
constexpr int kMaxLinks = 40;
// An O_PATH descriptor needs no read permission on the folder and is enough as the starting point
// of the *at calls; listing entries takes a new open, as in open_folder().
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The root and empty parts are dropped, so "/a//b/" gives "a", "b". Components "." and ".." are
// kept and left to the callers.
std::vector<std::string> split(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// The components of `target` after the root's, when `target` lies in the root.
std::optional<std::vector<std::string>> inside(const fs::path& root, const fs::path& target) {
  // Compared by whole components, not by text prefix: with root "/home/p", the target
  // "/home/p/src/a" gives "src", "a", while "/home/pq" is outside. A ".." after the root's part
  // stays in the result and is judged later by Trail::ascend().
  const auto r = split(root);
  auto t = split(target);
  if (t.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != t[i]) return std::nullopt;
  }
  t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(r.size()));
  return t;
}

common::Result<std::string> read_link(int dir, const std::string& name) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return common::fail(common::last_os_error());
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. A target of 256 bytes therefore goes round again with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

common::Result<Fd> open_at(int dir, const std::string& name, int flags) {
  const int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0) return common::fail(common::last_os_error());
  return Fd(fd);
}

// The folders from the root down to where a walk is: the name of every level, the
// descriptors of the nearest ones (the current folder's last).
class Trail {
 public:
  explicit Trail(const Root& root) : root_(root) {}

  // Back to the root.
  common::Status reset() {
    names_.clear();
    kept_.clear();
    auto top = root_.fd.duplicate();
    if (!top) return common::fail(top.error());
    kept_.push_back(std::move(*top));
    return {};
  }

  // Borrowed: the number is good only while the Trail keeps that level, so walk() asks for it
  // again in each round.
  int current() const { return kept_.back().get(); }
  common::Result<Fd> duplicate_current() const { return kept_.back().duplicate(); }
  // Leaves the Trail without a usable current folder, so this has to be the last call on it.
  Fd take_current() { return std::move(kept_.back()); }

  // Into the folder `name`, opened as `fd` from the current one.
  common::Status descend(std::string name, Fd fd) {
    // Link targets can lead deeper than the component count checked at the start of walk(), so the
    // depth is checked again at each step down.
    if (names_.size() >= kMaxDepth) return common::fail(std::string(kPathTooDeep));
    names_.push_back(std::move(name));
    keep(std::move(fd));
    return {};
  }

  // "..": never above the root.
  common::Status ascend() {
    if (names_.empty()) return common::fail(std::string(kOutsideProject));
    names_.pop_back();
    kept_.pop_back();
    // Descriptors are still held for the level above, so nothing needs opening. At depth 20 levels
    // 12 to 20 are held; eight steps up stay within them, and the ninth empties the queue with 11
    // names left to walk from the root.
    if (!kept_.empty()) return {};
    auto top = root_.fd.duplicate();
    if (!top) return common::fail(top.error());
    kept_.push_back(std::move(*top));
    for (const auto& name : names_) {
      // A folder that was replaced by a link since the first descent makes this open fail, because
      // kPathFlags holds O_NOFOLLOW.
      auto next = open_at(current(), name, kPathFlags);
      if (!next) return common::fail(next.error());
      keep(std::move(*next));
    }
    return {};
  }

 private:
  void keep(Fd fd) {
    kept_.push_back(std::move(fd));
    // The current folder counts in addition to the kept levels above it, which makes at most 9
    // descriptors. The oldest goes first, so the root's own duplicate is dropped at depth 9.
    if (kept_.size() > kKeptLevels + 1) kept_.pop_front();
  }

  const Root& root_;
  std::vector<std::string> names_;
  std::deque<Fd> kept_;
};

}  // namespace

common::Result<Root> open_root(const fs::path& root) {
  // Without O_NOFOLLOW: the root itself is taken as the caller names it, and the rule about links
  // applies from here downwards.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return common::fail(std::string(kInvalidPath));
    return common::fail(common::last_os_error());
  }
  return Root{Fd(fd), root};
}

common::Result<Entry> walk(const Root& root, const std::vector<std::string>& components,
                           const WalkOptions& options) {
  if (components.size() > kMaxDepth) return common::fail(std::string(kPathTooDeep));
  for (const auto& component : components) {
    // The system calls take C strings, so a name with a NUL byte inside would be cut there and
    // mean a different entry.
    if (auto checked = common::path_without_nul(component); !checked) return common::fail(checked.error());
  }
  Trail trail(root);
  if (auto started = trail.reset(); !started) return common::fail(started.error());
  // A queue rather than an index, because link targets and folders just created are put back at
  // its front.
  std::deque<std::string> todo(components.begin(), components.end());
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (auto up = trail.ascend(); !up) return common::fail(up.error());
      continue;
    }
    const bool last = todo.empty();
    const int dir = trail.current();
    // The entry is looked at but not followed, so a link in last place is itself the target. Links
    // in earlier components are still followed.
    if (last && !options.follow_final) {
      auto here = trail.duplicate_current();
      if (!here) return common::fail(here.error());
      struct stat st {};
      const bool missing = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
      if (missing && errno != ENOENT) return common::fail(common::last_os_error());
      return Entry{std::move(*here), std::move(name), missing};
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error != ENOENT) return common::fail(common::os_error(error));
      // With lenient the walk may stop early: the Entry then names the first missing component,
      // and the components after it are not looked at.
      if (last || options.lenient) {
        auto here = trail.duplicate_current();
        if (!here) return common::fail(here.error());
        return Entry{std::move(*here), std::move(name), true};
      }
      if (!options.create_parents) return common::fail(common::os_error(ENOENT));
      // EEXIST is accepted because another process may have created the name since the fstatat.
      // Whatever is there now is examined in the next round like any other component, links
      // included.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return common::fail(common::last_os_error());
      }
      todo.push_front(std::move(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return common::fail(common::os_error(ELOOP));
      auto target = read_link(dir, name);
      if (!target) return common::fail(target.error());
      const fs::path link(*target);
      std::vector<std::string> parts;
      if (link.is_absolute()) {
        auto rest = inside(root.path, link);
        if (!rest) return common::fail(std::string(kOutsideProject));
        // An absolute target starts from the root again, whereas a relative one is resolved from
        // the folder that holds the link, where the Trail still stands.
        if (auto back = trail.reset(); !back) return common::fail(back.error());
        parts = std::move(*rest);
      } else {
        parts = split(link);
      }
      // The target takes the link's place before the remaining components: for "a/l/f" with l
      // pointing to "x/y", the queue becomes "x", "y", "f". A link to the root itself adds
      // nothing.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    // The kind of the final entry is not checked here; it may be a folder, a file or a device, and
    // open_entry() decides on it.
    if (last) {
      auto here = trail.duplicate_current();
      if (!here) return common::fail(here.error());
      return Entry{std::move(*here), std::move(name), false};
    }
    if (!S_ISDIR(st.st_mode)) {
      if (options.lenient) {
        auto here = trail.duplicate_current();
        if (!here) return common::fail(here.error());
        return Entry{std::move(*here), std::move(name), true};
      }
      return common::fail(common::os_error(ENOTDIR));
    }
    auto next = open_at(dir, name, kPathFlags);
    if (!next) return common::fail(next.error());
    if (auto down = trail.descend(std::move(name), std::move(*next)); !down) {
      return common::fail(down.error());
    }
  }
  // Reached when the last step left no name to return: no components at all, a final "." or "..",
  // or a link whose target is the root.
  return Entry{trail.take_current(), std::string(), false};
}

common::Result<Entry> walk_exact(const fs::path& path, bool create_parents) {
  const auto parts = split(path);
  const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return common::fail(common::last_os_error());
  Fd current(top);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name == "." || name == "..") return common::fail(std::string(kInvalidPath));
    const bool last = i + 1 == parts.size();
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return common::fail(common::last_os_error());
      // Only folders on the way are created. A missing final component is reported to the caller,
      // even with create_parents.
      if (last) return Entry{std::move(current), name, true};
      if (!create_parents) return common::fail(common::os_error(ENOENT));
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return common::fail(common::last_os_error());
      }
      // Repeats the same component so that the new folder is checked and opened like an existing
      // one. At i = 0 the unsigned index wraps round and the loop's increment brings it back to 0.
      --i;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return common::fail(std::string(kTargetChanged));
    if (last) return Entry{std::move(current), name, false};
    if (!S_ISDIR(st.st_mode)) return common::fail(common::os_error(ENOTDIR));
    auto next = open_at(current.get(), name, kPathFlags);
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return common::fail(std::string(kTargetChanged));
      return common::fail(next.error());
    }
    current = std::move(*next);
  }
  // Only a path without components, such as "/", ends here.
  return Entry{std::move(current), std::string(), false};
}

std::expected<Fd, OpenFailure> open_entry(const Entry& entry, int flags, unsigned mode) {
  using Kind = OpenFailure::Kind;
  const auto failed = [](Kind kind, int code) {
    std::string text = kind == Kind::not_regular ? std::string(kNotRegularFile) : common::os_error(code);
    return std::unexpected(OpenFailure{kind, code, std::move(text)});
  };
  if (entry.name.empty()) return failed(Kind::folder, EISDIR);
  if ((flags & O_TRUNC) != 0) return failed(Kind::system, EINVAL);
  // Opening a FIFO for reading would otherwise wait for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int open_flags = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int fd = ::openat(entry.dir.get(), entry.name.c_str(), open_flags, mode);
  if (fd < 0) {
    const int code = errno;
    // ENXIO is what a FIFO without a reader gives to a non-blocking open for writing, and what a
    // socket gives.
    if (code == ENXIO || code == EWOULDBLOCK) return failed(Kind::not_regular, code);
    if (code == EISDIR) return failed(Kind::folder, code);
    return failed(Kind::system, code);
  }
  Fd file(fd);
  struct stat st {};
  // Asked of the descriptor, not the name, so the answer holds for the very file that was opened
  // even if the name has changed hands since.
  if (::fstat(fd, &st) != 0) return failed(Kind::system, errno);
  if (S_ISDIR(st.st_mode)) return failed(Kind::folder, EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(Kind::not_regular, 0);
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return failed(Kind::system, errno);
  }
  return file;
}

common::Result<Fd> open_file(const Entry& entry, int flags, unsigned mode) {
  auto opened = open_entry(entry, flags, mode);
  if (!opened) return common::fail(std::move(opened.error().text));
  return std::move(*opened);
}

common::Status replace_file(const Entry& entry, std::string_view bytes) {
  if (entry.name.empty()) return common::fail(common::os_error(EISDIR));
  Fd existing;
  if (!entry.missing) {
    // Read too, for the backup of a write in place; a file this process may only write is
    // opened for writing.
    using Kind = OpenFailure::Kind;
    // Matches one system error exactly; a folder or another kind of file does not count as a
    // failed system call here.
    const auto failed_with = [](const auto& opened, int code) {
      return !opened && opened.error().kind == Kind::system && opened.error().code == code;
    };
    auto opened = open_entry(entry, O_RDWR);
    if (failed_with(opened, EACCES)) opened = open_entry(entry, O_WRONLY);
    // Gone since the walk: written as a new file.
    if (!opened && !failed_with(opened, ENOENT)) return common::fail(std::move(opened.error().text));
    if (opened) existing = std::move(*opened);
  }
  return paths::files::replace_file({.dir = entry.dir.get(),
                                     .name = entry.name,
                                     .existing = existing.get(),
                                     .in_place_allowed = true},
                                    bytes);
}

common::Result<Fd> open_folder(const Entry& entry) {
  const std::string name = entry.name.empty() ? std::string(".") : entry.name;
  const int fd = ::openat(entry.dir.get(), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::fail(common::last_os_error());
  return Fd(fd);
}

common::Status remove_entry(const Entry& entry) {
  // The folder itself has no name to unlink through its parent, so a walk that ended on the root
  // cannot remove it.
  if (entry.name.empty()) return common::fail(common::os_error(EBUSY));
  return paths::tree::remove_beneath(entry.dir.get(), entry.name);
}

}  // namespace node_runtime::beneath

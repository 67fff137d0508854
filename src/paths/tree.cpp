#include "paths/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/fd.hpp"

namespace paths::tree {
namespace {

using common::Fd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// How often one entry that keeps changing its kind is looked at again before the removal stops.
constexpr int kAttempts = 4;

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One folder that a removal is emptying.
struct Level {
  Fd fd;             // closed while the level is far above the one being emptied
  std::string name;  // its name in its parent
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> pending;  // entries not handled yet
};

// Opens the folder `name` in `parent` as a level to empty. An entry that is no folder (any
// more) fails with ELOOP or ENOTDIR, for the caller to look at again.
common::Result<Level> open_level(int parent, std::string name, dev_t device,
                                 const RemoveOptions& options, int* open_error = nullptr) {
  const int raw = ::openat(parent, name.c_str(), kFolderFlags);
  if (raw < 0) {
    if (open_error != nullptr) *open_error = errno;
    return common::fail(common::last_os_error());
  }
  Level level{Fd(raw), std::move(name)};
  struct stat st {};
  if (::fstat(level.fd.get(), &st) != 0) return common::fail(common::last_os_error());
  if (st.st_dev != device) return common::fail(std::string(kOtherFileSystem));
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  if (options.make_writable && (st.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmod(level.fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0) {
    return common::fail(common::last_os_error());
  }
  auto names = list_names(level.fd.get());
  if (!names) return common::fail(names.error());
  level.pending = std::move(*names);
  return level;
}

// Re-opens `parent`, whose descriptor was closed, as the ".." of its child `child`; it must
// still be the same folder.
common::Status reopen_parent(int child, Level& parent) {
  const int raw = ::openat(child, "..", kFolderFlags);
  if (raw < 0) return common::fail(common::last_os_error());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(common::last_os_error());
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    return common::fail(std::string(kMovedWhileRemoving));
  }
  parent.fd = std::move(fd);
  return {};
}

// What became of one entry of a folder being emptied.
struct Handled {
  bool done = false;           // removed, or gone already
  std::optional<Level> level;  // a folder to empty first
};

// Removes the entry `name` of `parent` when it is no folder, or opens it as the next level.
// An entry that changes its kind between the look and the act is looked at again.
common::Result<Handled> handle(int parent, const std::string& name, dev_t device,
                               const RemoveOptions& options) {
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Handled{.done = true};
      return common::fail(common::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) return common::fail(std::string(kOtherFileSystem));
      int open_error = 0;
      auto level = open_level(parent, name, device, options, &open_error);
      if (level) return Handled{.level = std::move(*level)};
      if (open_error != ELOOP && open_error != ENOTDIR && open_error != ENOENT) {
        return common::fail(level.error());
      }
      failure = level.error();
      continue;
    }
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Handled{.done = true};
    if (errno != EISDIR) return common::fail(common::last_os_error());
    failure = common::last_os_error();
  }
  return common::fail(failure);
}

}  // namespace

common::Result<Fd> open_exact(const std::filesystem::path& path, int* error) {
  const auto failed = [error](int code) {
    if (error != nullptr) *error = code;
    return common::fail(common::os_error(code));
  };
  if (!path.is_absolute()) return failed(EINVAL);
  Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return failed(errno);
  for (const auto& part : path.relative_path()) {
    const std::string name = part.native();
    if (name.empty()) continue;
    if (name == "." || name == "..") return failed(EINVAL);
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    current = std::move(next);
  }
  return current;
}

common::Result<std::vector<std::string>> list_names(int folder) {
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return common::fail(common::last_os_error());
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(own);
    return common::fail(common::os_error(saved));
  }
  // The duplicate shares the reading position with `folder`: start from the beginning.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return common::fail(common::os_error(read_error));
  return names;
}

common::Status remove_beneath(int dir, const std::string& name, const RemoveOptions& options) {
  if (!plain_name(name)) return common::fail(common::os_error(EINVAL));
  struct stat base {};
  if (::fstat(dir, &base) != 0) return common::fail(common::last_os_error());
  const dev_t device = base.st_dev;

  std::vector<Level> levels;
  {
    auto first = handle(dir, name, device, options);
    if (!first) return common::fail(first.error());
    if (first->done) return {};
    levels.push_back(std::move(*first->level));
  }
  while (!levels.empty()) {
    Level& top = levels.back();
    if (!top.pending.empty()) {
      const std::string child = std::move(top.pending.back());
      top.pending.pop_back();
      auto handled = handle(top.fd.get(), child, device, options);
      if (!handled) return common::fail(handled.error());
      if (handled->done) continue;
      levels.push_back(std::move(*handled->level));
      if (levels.size() > kKeptLevels + 1) levels[levels.size() - kKeptLevels - 2].fd.reset();
      continue;
    }
    Level done = std::move(top);
    levels.pop_back();
    int parent = dir;
    if (!levels.empty()) {
      if (!levels.back().fd) {
        if (auto reopened = reopen_parent(done.fd.get(), levels.back()); !reopened) return reopened;
      }
      parent = levels.back().fd.get();
    }
    done.fd.reset();
    if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return common::fail(common::last_os_error());
    }
  }
  return {};
}

common::Status rename_free(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return common::fail(common::os_error(EEXIST));
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0)
    return common::fail(common::last_os_error());
  return {};
}

}  // namespace paths::tree

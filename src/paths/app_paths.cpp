/*
 * Resolves the application's per-user directories from the environment and makes them usable by
 * their owner alone. Each directory is built from base() or app_data_directory(), and a failure to
 * find the home directory is passed up unchanged. The permission half works on descriptors:
 * private_folder() walks a path down one component at a time and ends in narrow_at(), which
 * narrow() also uses for a single entry. make_folders_private() joins both halves.
 */
#include "paths/app_paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fd.hpp"

namespace paths::app_paths {
namespace {

common::Result<std::filesystem::path> base(const char* variable, const char* fallback) {
  // An empty or relative value counts as unset: XDG_DATA_HOME=data still gives ~/.local/share.
  // With an absolute value the home directory is never looked up, so its absence does no harm.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_directory();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

common::Result<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                             pw->pw_dir[0] != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return common::fail("Unknown path: the home directory cannot be determined");
}

common::Result<std::filesystem::path> app_data_directory() {
  auto dir = base("XDG_DATA_HOME", ".local/share");
  if (!dir) return dir;
  return *dir / kIdentifier;
}

common::Result<std::filesystem::path> config_directory() {
  auto dir = base("XDG_CONFIG_HOME", ".config");
  if (!dir) return dir;
  return *dir / kIdentifier;
}

common::Result<std::filesystem::path> cache_directory() {
  auto dir = base("XDG_CACHE_HOME", ".cache");
  if (!dir) return dir;
  return *dir / kIdentifier;
}

common::Result<std::filesystem::path> data_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "data";
}

common::Result<std::filesystem::path> skills_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "skills";
}

common::Result<std::filesystem::path> runtime_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "runtime";
}

common::Result<std::filesystem::path> write_journal_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "writes-in-flight";
}

namespace {

using common::Fd;

// Whether `st` is a regular file or a folder of this user with permissions beyond its owner's.
bool wider_than_owner(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  // The mask leaves 07077: 0755 yields 0055 and 04700 yields 04000, both too wide, while 0600 and
  // 0500 yield 0.
  return (st.st_mode & 07777 & ~kPrivateFolderMode) != 0;
}

// chmod of what the O_PATH descriptor `fd` refers to (fchmod does not take such a descriptor;
// the /proc link names the open file itself, not a path that could be swapped).
int chmod_path_descriptor(int fd, mode_t mode) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), mode);
}

}  // namespace

common::Status narrow_at(int dir, const std::string& name) {
  // With O_PATH and O_NOFOLLOW a link is opened as itself, so the fstat below reports a link and
  // wider_than_owner() turns it down.
  const Fd entry(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return common::fail(common::last_os_error());
  }
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return common::fail(common::last_os_error());
  if (!wider_than_owner(st)) return {};
  // Masking only clears bits, so 0644 becomes 0600 and 0755 becomes 0700, and an owner bit that
  // was missing is not added.
  if (chmod_path_descriptor(entry.get(), st.st_mode & kPrivateFolderMode) != 0) {
    return common::fail(common::last_os_error());
  }
  return {};
}

common::Status narrow(const std::filesystem::path& path) {
  // A bare file name has no parent part, and open() would fail on an empty path, hence ".".
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return common::fail(common::last_os_error());
  }
  return narrow_at(dir.get(), path.filename().string());
}

common::Status private_folder(const std::filesystem::path& dir) {
  Fd current(::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return common::fail(common::last_os_error());
  std::vector<std::string> names;
  for (const auto& part : dir.relative_path()) {
    // Dropping empty and "." parts makes the last name a real folder: "/a/b/" gives a, b. If no
    // names remain, nothing is created or narrowed.
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const char* name = names[i].c_str();
    // Creating first and accepting EEXIST leaves no gap between a check and the creation, so two
    // processes starting together both succeed.
    const bool created = ::mkdirat(current.get(), name, kPrivateFolderMode) == 0;
    if (!created && errno != EEXIST) return common::fail(common::last_os_error());
    // A folder made here is ours: it gets 0700 even where the umask took owner bits away.
    if (created) {
      const Fd made(::openat(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made || chmod_path_descriptor(made.get(), kPrivateFolderMode) != 0) {
        return common::fail(common::last_os_error());
      }
    }
    if (last) return narrow_at(current.get(), names[i]);
    // Unlike the last component, a folder on the way may be a link, so O_NOFOLLOW is left out
    // here.
    Fd next(::openat(current.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return common::fail(common::last_os_error());
    current = std::move(next);
  }
  return {};
}

common::Status make_folders_private() {
  common::Status first;
  const auto keep = [&first](const common::Result<std::filesystem::path>& dir) {
    common::Status done = dir ? private_folder(*dir) : common::fail(dir.error());
    // Only the first failure is stored; later ones are dropped, and the remaining folders are
    // still handled.
    if (!done && first) first = std::move(done);
  };
  // The data directory needs its own call, because private_folder() on "data" or "runtime" leaves
  // an existing parent's mode alone.
  keep(app_data_directory());
  keep(config_directory());
  keep(cache_directory());
  keep(data_directory());
  keep(runtime_directory());
  keep(skills_directory());
  keep(write_journal_directory());
  return first;
}

}  // namespace paths::app_paths

#include "project_paths/migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "common/fd.hpp"
#include "common/utf8.hpp"
#include "paths/files.hpp"
#include "project_paths/project_paths.hpp"
#include "project_paths/unicode.hpp"

namespace project_paths {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kDigestBlock = 65536;
constexpr mode_t kPermissionBits = 07777;

std::string shown(const fs::path& path) {
  return common::utf8::lossy(path.native());
}

common::Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::fail(common::last_os_error());
  return st;
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The canonical form of `path` (realpath(3)); the failure keeps its errno for the caller to look
// at.
common::Result<fs::path> resolved(const fs::path& path, int* error = nullptr) {
  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(path.c_str(), nullptr), &::free);
  if (!canonical) {
    if (error != nullptr) *error = errno;
    return common::fail(common::last_os_error());
  }
  return fs::path(canonical.get());
}

// Whether `inner` is `outer` or lies below it; both canonical.
bool within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

common::Result<common::Fd> open_folder(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return common::fail(common::last_os_error());
  return fd;
}

// The names in a folder (without "." and ".."), in the order the file system lists them.
// The folder's descriptor is closed before the caller descends.
common::Result<std::vector<std::string>> names_in(common::Fd folder) {
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return common::fail(common::last_os_error());
  folder.release();
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> owned(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return common::fail(common::last_os_error());
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

common::Result<std::vector<std::string>> names_in(const fs::path& path) {
  auto folder = open_folder(path);
  if (!folder) return common::fail(folder.error());
  return names_in(std::move(*folder));
}

common::Result<common::Sha256Digest> hash_fd(int fd) {
  common::Sha256 digest;
  std::vector<char> block(kDigestBlock);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (n == 0) return digest.finish();
    digest.update({block.data(), static_cast<std::size_t>(n)});
    offset += n;
  }
}

// Copies every byte of `in` to `out` (both at offset 0): in the kernel where the file systems
// allow it, through a buffer otherwise.
common::Status copy_bytes(int in, int out) {
  loff_t in_offset = 0;
  loff_t out_offset = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, &in_offset, out, &out_offset, std::size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    const bool unsupported =
        errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    if (!unsupported || in_offset != 0) return common::fail(common::last_os_error());
    break;
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (n == 0) return {};
    if (auto written = common::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
      return written;
  }
}

common::Status copy_regular(const fs::path& source, const fs::path& destination) {
  // O_NONBLOCK: a pipe put in the file's place since it was looked at must not hang the open.
  common::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return common::fail(common::last_os_error());
  if (!S_ISREG(st.st_mode)) return common::fail(std::string(kSpecialFile) + shown(source));
  common::Fd out(
      ::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return common::fail(common::last_os_error());
  if (auto copied = copy_bytes(in.get(), out.get()); !copied) return copied;

  struct stat copy_st {};
  struct stat source_st {};
  if (::fstat(out.get(), &copy_st) != 0 || ::fstat(in.get(), &source_st) != 0) {
    return common::fail(common::last_os_error());
  }
  const std::string mismatch = std::string(kCopyMismatch) + shown(source);
  if (copy_st.st_size != source_st.st_size) return common::fail(mismatch);
  auto source_digest = hash_fd(in.get());
  if (!source_digest) return common::fail(source_digest.error());
  auto copy_digest = hash_fd(out.get());
  if (!copy_digest) return common::fail(copy_digest.error());
  if (*source_digest != *copy_digest) return common::fail(mismatch);

  if (::fchmod(out.get(), st.st_mode & kPermissionBits) != 0)
    return common::fail(common::last_os_error());
  if (out.close() != 0) return common::fail(common::last_os_error());
  return {};
}

common::Status copy_link(const fs::path& boundary, const fs::path& source,
                         const fs::path& destination) {
  auto target = resolved(source);
  if (!target) return common::fail(target.error());
  if (!within(boundary, *target)) return common::fail(std::string(kLinkOutside) + shown(source));
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
  if (n < 0) return common::fail(common::last_os_error());
  text.resize(static_cast<std::size_t>(n));
  if (text.starts_with('/')) return common::fail(std::string(kAbsoluteLink) + shown(source));
  if (::symlink(text.c_str(), destination.c_str()) != 0)
    return common::fail(common::last_os_error());
  return {};
}

common::Status copy_entry(const fs::path& boundary, const fs::path& source,
                          const fs::path& destination) {
  auto st = lstat_of(source);
  if (!st) return common::fail(st.error());
  if (S_ISREG(st->st_mode)) return copy_regular(source, destination);
  if (S_ISLNK(st->st_mode)) return copy_link(boundary, source, destination);
  if (!S_ISDIR(st->st_mode)) return common::fail(std::string(kSpecialFile) + shown(source));

  // Owner-only until filled, whatever the source's bits: a read-only folder must still take
  // its children.
  if (::mkdir(destination.c_str(), 0700) != 0) return common::fail(common::last_os_error());
  auto names = names_in(source);
  if (!names) return common::fail(names.error());
  for (const auto& name : *names) {
    if (auto copied = copy_entry(boundary, source / name, destination / name); !copied)
      return copied;
  }
  if (::chmod(destination.c_str(), st->st_mode & kPermissionBits) != 0) {
    return common::fail(common::last_os_error());
  }
  return {};
}

// Removes what a migration made, read-only folders included; failures are left alone.
void remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlink(path.c_str());
    return;
  }
  if (auto folder = open_folder(path)) {
    (void)::fchmod(folder->get(), 0700);
    if (auto names = names_in(std::move(*folder))) {
      for (const auto& name : *names) remove_tree(path / name);
    }
  }
  (void)::rmdir(path.c_str());
}

// rename(2) that never replaces an entry at `to`.
common::Status rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return common::fail(common::last_os_error());
  // A file system without the flag: the check and the rename are two steps there.
  if (present(to)) return common::fail(common::os_error(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return common::fail(common::last_os_error());
  return {};
}

common::Status sync_folder(const fs::path& path, bool whole_file_system) {
  auto folder = open_folder(path);
  if (!folder) return common::fail(folder.error());
  const int done = whole_file_system ? ::syncfs(folder->get()) : ::fsync(folder->get());
  if (done != 0) return common::fail(common::last_os_error());
  return {};
}

common::Result<std::string> staging_name() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return common::fail(common::last_os_error());
  if (now.tv_sec < 0) return common::fail("系统时间早于 1970-01-01");
  const std::uint64_t nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                                    static_cast<std::uint64_t>(now.tv_nsec);
  return std::string(kStagingPrefix) + std::to_string(nanoseconds);
}

// The journal of the migration running in this process, and its staging folder: what the
// start-up sweep must leave alone. Guarded by journal_mutex().
std::mutex& journal_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::optional<fs::path>& running_staging() {
  static auto* const running = new std::optional<fs::path>;
  return *running;
}

fs::path journal_of(const fs::path& config_file) {
  return config_file.parent_path() / std::string(kJournalName);
}

// The staging folder a journal names, when it names one.
std::optional<fs::path> journal_entry(const fs::path& journal) {
  auto value = paths::files::read_json(journal);
  if (!value || !value->has_value() || !(*value)->is_object()) return std::nullopt;
  const auto* staging = (*value)->as_object().if_contains("staging");
  if (staging == nullptr || !staging->is_string()) return std::nullopt;
  const fs::path path(std::string(staging->get_string()));
  if (!path.is_absolute() || !is_staging_name(path.filename().native())) return std::nullopt;
  return path;
}

// Records `staging` as the running migration's folder, in the journal and in this process.
common::Status begin_journal(const fs::path& config_file, const fs::path& staging) {
  std::lock_guard lock(journal_mutex());
  if (!common::utf8::valid(staging.native())) return common::fail(std::string(kNotUtf8Root));
  if (auto written = paths::files::write_json(journal_of(config_file),
                                              boost::json::object{{"staging", staging.native()}});
      !written) {
    return written;
  }
  running_staging() = staging;
  return {};
}

void end_journal(const fs::path& config_file) {
  std::lock_guard lock(journal_mutex());
  running_staging().reset();
  (void)::unlink(journal_of(config_file).c_str());
}

bool running(const fs::path& staging) {
  std::lock_guard lock(journal_mutex());
  return running_staging() == staging;
}

// The staging folders directly inside `root` (real folders only).
std::vector<fs::path> staging_folders(const fs::path& root) {
  std::vector<fs::path> found;
  auto names = names_in(root);
  if (!names) return found;
  for (const auto& name : *names) {
    if (!is_staging_name(name)) continue;
    struct stat st {};
    if (::lstat((root / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(root / name);
  }
  return found;
}

// Copies the project entries of `old_root` into `staging`; the names copied, in order, go to
// `copied`.
common::Status stage(const fs::path& old_root, const fs::path& new_root, const fs::path& staging,
                     std::vector<std::string>& copied) {
  if (!present(old_root)) return {};
  auto index = project_index(old_root);
  if (!index) return common::fail(index.error());

  const std::string index_name(kIndexName);
  if (present(old_root / index_name)) {
    if (present(new_root / index_name)) return common::fail(std::string(kBothIndexes));
    if (auto done = copy_entry(old_root, old_root / index_name, staging / index_name); !done)
      return done;
    copied.push_back(index_name);
  }

  auto names = names_in(old_root);
  if (!names) return common::fail(names.error());
  for (const auto& name : *names) {
    const std::string text = common::utf8::lossy(name);
    bool project = unicode::is_hex_id(text);
    for (const auto& [id, folder] : *index) project = project || folder == text;
    if (!project) continue;
    if (present(new_root / name)) return common::fail(name_taken(text));
    auto st = lstat_of(old_root / name);
    if (!st) return common::fail(st.error());
    if (!S_ISDIR(st->st_mode)) return common::fail(std::string(kOddProjectEntry));
    const fs::path source = old_root / name;
    if (auto done = copy_entry(source, source, staging / name); !done) return done;
    copied.push_back(name);
  }
  return {};
}

}  // namespace

std::string name_taken(std::string_view name) {
  return "目标目录已有项目 " + std::string(name) + "，已停止以避免覆盖";
}

common::Result<common::Sha256Digest> hash(const fs::path& file) {
  common::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return common::fail(common::last_os_error());
  return hash_fd(fd.get());
}

common::Status copy_tree(const fs::path& boundary, const fs::path& source,
                         const fs::path& destination) {
  auto bound = resolved(boundary);
  if (!bound) return common::fail(bound.error());
  return copy_entry(*bound, source, destination);
}

common::Status migrate(const std::optional<fs::path>& old_root, const fs::path& new_root,
                       const fs::path& config_file, bool is_default, const MigrationHooks& hooks) {
  std::optional<fs::path> old;
  if (old_root) {
    int error = 0;
    auto found = resolved(*old_root, &error);
    if (found) {
      old = std::move(*found);
    } else if (error != ENOENT) {
      return common::fail(found.error());
    }
  }
  auto root = resolved(new_root);
  if (!root) return common::fail(root.error());
  if (!common::utf8::valid(root->native())) return common::fail(std::string(kNotUtf8Root));
  if (old && *old == *root) return write_config(config_file, *root, is_default);
  if (old && within(*old, *root)) return common::fail(std::string(kNewInsideOld));

  // Left by a run that was killed while it copied into this root (none of this process: its
  // migrations run one at a time, under the lifecycle lock).
  for (const auto& stale : staging_folders(*root)) remove_tree(stale);

  auto name = staging_name();
  if (!name) return common::fail(name.error());
  const fs::path staging = *root / *name;
  if (auto recorded = begin_journal(config_file, staging); !recorded) return recorded;
  if (::mkdir(staging.c_str(), 0700) != 0) {
    const std::string failure = common::last_os_error();
    end_journal(config_file);
    return common::fail(failure);
  }

  std::vector<std::string> copied;
  std::vector<std::string> published;
  auto run = [&]() -> common::Status {
    if (old) {
      if (auto staged = stage(*old, *root, staging, copied); !staged) return staged;
    }
    // One flush for everything copied, before any of it becomes visible.
    if (!copied.empty()) {
      if (auto synced = sync_folder(staging, true); !synced) return synced;
    }
    for (const auto& entry : copied) {
      if (hooks.before_publish) hooks.before_publish(entry);
      if (auto moved = rename_new(staging / entry, *root / entry); !moved) return moved;
      published.push_back(entry);
    }
    if (!published.empty()) {
      if (auto synced = sync_folder(*root, false); !synced) return synced;
    }
    return write_config(config_file, *root, is_default);
  };
  common::Status result = run();
  if (!result) {
    for (const auto& entry : published) {
      if (present(*root / entry)) (void)rename_new(*root / entry, staging / entry);
    }
  }
  remove_tree(staging);
  end_journal(config_file);
  return result;
}

bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  const std::string_view digits = name.substr(kStagingPrefix.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::size_t sweep_leftovers(const fs::path& config_file,
                            const std::optional<fs::path>& current_root) {
  std::size_t removed = 0;
  auto sweep = [&](const fs::path& staging) {
    struct stat st {};
    if (running(staging) || ::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    remove_tree(staging);
    if (!present(staging)) ++removed;
  };
  const fs::path journal = journal_of(config_file);
  std::optional<fs::path> recorded;
  {
    std::lock_guard lock(journal_mutex());
    recorded = journal_entry(journal);
    // A journal of no running migration that names nothing usable is only in the way.
    if (!recorded && !running_staging()) (void)::unlink(journal.c_str());
  }
  if (recorded) {
    sweep(*recorded);
    std::lock_guard lock(journal_mutex());
    if (!running_staging() && !present(*recorded) && journal_entry(journal) == recorded) {
      (void)::unlink(journal.c_str());
    }
  }
  if (current_root) {
    for (const auto& staging : staging_folders(*current_root)) sweep(staging);
  }
  return removed;
}

}  // namespace project_paths

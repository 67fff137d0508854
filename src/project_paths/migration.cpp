#include "project_paths/migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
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
#include "common/within.hpp"
#include "paths/files.hpp"
#include "paths/tree.hpp"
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
  if (!common::within(*target, boundary)) return common::fail(std::string(kLinkOutside) + shown(source));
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

// Removes the entry `name` of `root` that a migration made (read-only folders included).
common::Status remove_ours(int root, const std::string& name) {
  return paths::tree::remove_beneath(root, name, {.make_writable = true});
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

// A published entry: its name in the new root and the device and inode it had in the staging
// folder (a rename keeps them), by which a later start knows it for the migration's own copy.
struct Published {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What the journal beside the config file records of the migration running (or killed): the
// new root (canonical, with its device and inode), the staging folder's name in it, and the
// entries published so far.
struct Journal {
  fs::path root;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string staging;
  std::vector<Published> published;

  boost::json::value to_json() const {
    boost::json::array entries;
    for (const auto& entry : published) {
      entries.push_back(boost::json::object{
          {"device", entry.device}, {"inode", entry.inode}, {"name", entry.name}});
    }
    return boost::json::object{{"device", device},
                               {"inode", inode},
                               {"published", std::move(entries)},
                               {"root", root.native()},
                               {"staging", staging}};
  }
};

std::optional<std::uint64_t> unsigned_of(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0)
    return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::optional<std::string> text_of(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The journal in `value`; none for anything else, an older journal that names only a staging
// path among them (nothing in it proves where our folders are).
std::optional<Journal> journal_from(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  Journal journal;
  auto root = text_of(object, "root");
  auto staging = text_of(object, "staging");
  auto device = unsigned_of(object, "device");
  auto inode = unsigned_of(object, "inode");
  if (!root || !staging || !device || !inode) return std::nullopt;
  journal.root = *root;
  if (!journal.root.is_absolute() || !is_staging_name(*staging)) return std::nullopt;
  journal.staging = std::move(*staging);
  journal.device = *device;
  journal.inode = *inode;
  const auto* published = object.if_contains("published");
  if (published == nullptr || !published->is_array()) return std::nullopt;
  for (const auto& item : published->get_array()) {
    if (!item.is_object()) return std::nullopt;
    auto name = text_of(item.get_object(), "name");
    auto entry_device = unsigned_of(item.get_object(), "device");
    auto entry_inode = unsigned_of(item.get_object(), "inode");
    if (!name || !entry_device || !entry_inode) return std::nullopt;
    const bool plain = !name->empty() && *name != "." && *name != ".." &&
                       name->find('/') == std::string::npos;
    if (!plain) return std::nullopt;
    journal.published.push_back({std::move(*name), *entry_device, *entry_inode});
  }
  return journal;
}

// The journal of the migration running in this process and its staging folder's name: what
// the start-up sweep must leave alone. Guarded by journal_mutex().
std::mutex& journal_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::optional<std::string>& running_staging() {
  static auto* const running = new std::optional<std::string>;
  return *running;
}

fs::path journal_of(const fs::path& config_file) {
  return config_file.parent_path() / std::string(kJournalName);
}

// The journal file's content: none when there is no file; a null value when it holds no
// journal of this form.
std::optional<std::optional<Journal>> read_journal(const fs::path& file) {
  auto value = paths::files::read_json(file);
  if (value && !value->has_value()) return std::nullopt;
  if (!value) return std::optional<Journal>{};
  return journal_from(**value);
}

// Records `journal` as the running migration's, in the journal file and in this process.
common::Status write_journal(const fs::path& config_file, const Journal& journal) {
  std::lock_guard lock(journal_mutex());
  if (auto written = paths::files::write_json(journal_of(config_file), journal.to_json());
      !written) {
    return written;
  }
  running_staging() = journal.staging;
  return {};
}

void end_journal(const fs::path& config_file) {
  std::lock_guard lock(journal_mutex());
  running_staging().reset();
  (void)::unlink(journal_of(config_file).c_str());
}

bool running(const std::string& staging) {
  std::lock_guard lock(journal_mutex());
  return running_staging() == staging;
}

bool same_folder(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Whether the open folder `root` is the folder at `other`.
bool is_folder(int root, const std::optional<fs::path>& other) {
  if (!other) return false;
  struct stat a {};
  struct stat b {};
  return ::fstat(root, &a) == 0 && ::stat(other->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Whether the config file names the open folder `root` as the projects root: none when it
// exists but cannot be read as a projects root configuration (it may).
std::optional<bool> in_use(const fs::path& config_file, int root) {
  auto value = paths::files::read_json(config_file);
  if (!value) return std::nullopt;
  if (!value->has_value()) return false;
  if (!(*value)->is_object()) return std::nullopt;
  const auto directory = text_of((*value)->as_object(), "directory");
  if (!directory) return std::nullopt;
  return is_folder(root, fs::path(*directory));
}

// Moves the entries that `journal` records as published, and that are still the very entries
// published (same device and inode), from the open root back into its staging folder (created
// again when it is gone). Failures are left alone.
void take_back(int root, const Journal& journal) {
  if (journal.published.empty()) return;
  common::Fd staging(::openat(root, journal.staging.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging && errno == ENOENT && ::mkdirat(root, journal.staging.c_str(), 0700) == 0) {
    staging.reset(::openat(root, journal.staging.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!staging) return;
  for (const auto& entry : journal.published) {
    struct stat st {};
    if (::fstatat(root, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!same_folder(st, entry.device, entry.inode)) continue;
    (void)paths::tree::rename_free(root, entry.name, staging.get(), entry.name);
  }
}

// Removes the staging folder `name` of the open root when it is a real folder and belongs to
// no migration running in this process. Whether it was such a folder and is gone now.
bool remove_staging(int root, const std::string& name) {
  struct stat st {};
  if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode) || running(name)) return false;
  return static_cast<bool>(remove_ours(root, name));
}

// Undoes what the migration of a journal that no process runs left in its new root: the
// published entries go back into the staging folder (unless the config file names that root:
// then they are the projects in use), and the staging folder is removed; then the journal. A
// config file that cannot be read keeps the published entries and the journal for a start
// that can tell. The root is opened without following any link and must still be the folder
// recorded; a staging folder is only ever taken from directly inside it. A journal of another
// form, or whose root is gone through a link or is another folder now, is removed and nothing
// else is touched. Whether a staging folder was removed.
bool recover(const fs::path& config_file) {
  const fs::path file = journal_of(config_file);
  std::optional<Journal> journal;
  common::Fd root;
  std::optional<bool> use;
  {
    std::lock_guard lock(journal_mutex());
    if (running_staging()) return false;
    auto read = read_journal(file);
    if (!read) return false;
    if (!read->has_value()) {
      (void)::unlink(file.c_str());
      return false;
    }
    journal = std::move(**read);
    int failure = 0;
    auto opened = paths::tree::open_exact(journal->root, &failure);
    if (!opened) {
      // A root unreachable for now (an absent disk) keeps its journal for a later start.
      if (failure == ELOOP || failure == ENOTDIR) (void)::unlink(file.c_str());
      return false;
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return false;
    if (!same_folder(st, journal->device, journal->inode)) {
      (void)::unlink(file.c_str());
      return false;
    }
    root = std::move(*opened);
    use = in_use(config_file, root.get());
    if (use == false) take_back(root.get(), *journal);
  }
  const bool removed = remove_staging(root.get(), journal->staging);
  // Done when no folder of that name is left (anything else there is not ours).
  struct stat st {};
  if (::fstatat(root.get(), journal->staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return removed;
  }
  if (!use) return removed;
  std::lock_guard lock(journal_mutex());
  auto now = read_journal(file);
  if (!running_staging() && now && now->has_value() && (*now)->staging == journal->staging) {
    (void)::unlink(file.c_str());
  }
  return removed;
}

// Removes the staging folders (real folders only) directly inside the open folder `root`,
// except one of a migration running in this process. Answers how many went.
std::size_t sweep_root(int root) {
  common::Fd listing(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return 0;
  auto names = paths::tree::list_names(listing.get());
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!is_staging_name(name)) continue;
    struct stat st {};
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    if (remove_staging(root, name)) ++removed;
  }
  return removed;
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
  if (old && common::within(*root, *old)) return common::fail(std::string(kNewInsideOld));

  // What a run killed earlier left: the copies it published into its root (the old root is
  // the one in use), its staging folder, and stale staging folders in this root (none of this
  // process: its migrations run one at a time, under the lifecycle lock).
  (void)recover(config_file);
  auto opened = paths::tree::open_exact(*root);
  if (!opened) return common::fail(opened.error());
  const common::Fd root_fd = std::move(*opened);
  (void)sweep_root(root_fd.get());

  struct stat root_st {};
  if (::fstat(root_fd.get(), &root_st) != 0) return common::fail(common::last_os_error());
  auto name = staging_name();
  if (!name) return common::fail(name.error());
  Journal journal{.root = *root,
                  .device = static_cast<std::uint64_t>(root_st.st_dev),
                  .inode = static_cast<std::uint64_t>(root_st.st_ino),
                  .staging = *name};
  const fs::path staging = *root / *name;
  if (auto recorded = write_journal(config_file, journal); !recorded) return recorded;
  if (::mkdirat(root_fd.get(), name->c_str(), 0700) != 0) {
    const std::string failure = common::last_os_error();
    end_journal(config_file);
    return common::fail(failure);
  }

  std::vector<std::string> copied;
  std::vector<std::string> published;
  // Records `entry` as published before it is: a start after a kill takes back what the
  // journal names, when it is still that very entry.
  auto record = [&](const std::string& entry) -> common::Status {
    struct stat st {};
    if (::lstat((staging / entry).c_str(), &st) != 0) return common::fail(common::last_os_error());
    journal.published.push_back({entry, static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)});
    return write_journal(config_file, journal);
  };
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
      if (auto recorded = record(entry); !recorded) return recorded;
      if (auto moved = rename_new(staging / entry, *root / entry); !moved) return moved;
      published.push_back(entry);
    }
    if (!published.empty()) {
      if (auto synced = sync_folder(*root, false); !synced) return synced;
    }
    if (hooks.before_config) hooks.before_config();
    auto written = write_config(config_file, *root, is_default);
    if (written && hooks.after_config) hooks.after_config();
    return written;
  };
  common::Status result = run();
  if (!result) {
    for (const auto& entry : published) {
      if (present(*root / entry)) (void)rename_new(*root / entry, staging / entry);
    }
  }
  (void)remove_ours(root_fd.get(), *name);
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
  std::size_t removed = recover(config_file) ? 1 : 0;
  if (current_root) {
    common::Fd root(::open(current_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root) removed += sweep_root(root.get());
  }
  return removed;
}

}  // namespace project_paths

/*
 * Manages the cached skill folders on disk: it picks their names, checks that one is ready for
 * use, deletes them by skill id and swaps in new content. The skill_id file inside a folder says
 * whom it belongs to; named_directory() and the removal functions compare that text, not the
 * folder name. Folders lie directly in the skills folder or one level down, in an owner's folder
 * below kTransfersFolder. replace_folder() sets the live folder aside during a swap, and
 * settle_replaced() clears up after a swap that did not finish.
 */
#include "skills/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/within.hpp"
#include "paths/files.hpp"
#include "paths/tree.hpp"

namespace skills {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kForbidden = "<>:\"/\\|?*";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Accepts a name only if it can stand as one visible path component. Refusing a leading dot also
// rules out "." and "..", and validity is tested before the loop decodes the text.
common::Status check_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.' || name.back() == ' ' ||
      name.back() == '.' || !common::utf8::valid(name)) {
    return common::fail(std::string(kBadDirectoryName));
  }
  for (const char32_t c : common::utf8::decode(name)) {
    // The range test must come before the cast, which keeps just the low byte: U+012F would
    // otherwise turn into 0x2F and be refused as a slash.
    if (common::utf8::is_control(c) ||
        (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos)) {
      return common::fail(std::string(kBadDirectoryName));
    }
  }
  return {};
}

// Drops every character outside the allowed set, so "a/b c" becomes "abc". Different ids can give
// the same part, and an id without allowed characters gives an empty one.
std::string id_part(std::string_view skill_id) {
  std::string out;
  for (const char c : skill_id) {
    if (out.size() == kIdPartChars) break;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (allowed) out += c;
  }
  return out;
}

common::Result<std::string> read_text(const fs::path& file) {
  auto bytes = read_marker(file);
  if (!bytes) return bytes;
  if (!common::utf8::valid(*bytes)) return common::fail(std::string(kNotUtf8));
  return bytes;
}

common::Result<struct stat> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::fail(common::last_os_error());
  return st;
}

}  // namespace

// The text can differ from the real path when that is not valid UTF-8, so use it for output and
// not to open the file again.
std::string display(const fs::path& path) {
  return common::utf8::lossy(path.native());
}

common::Result<std::string> read_marker(const fs::path& file) {
  common::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(common::last_os_error());
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the call before any data was read, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::last_os_error());
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

common::Status write_marker(const fs::path& file, std::string_view text) {
  // A bare file name has no parent path and is taken relative to the current directory.
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  common::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return common::fail(common::last_os_error());
  const std::string name = file.filename().string();
  // O_NOFOLLOW refuses a link under this name, and O_NONBLOCK keeps the open from waiting on a
  // FIFO.
  common::Fd existing(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // Anything but a regular file is treated like an absent one and is not handed on as the existing
  // file.
  if (existing && (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode))) existing.reset();
  return paths::files::replace_file({.dir = dir.get(), .name = name, .existing = existing.get()},
                                    text);
}

// Finds a folder that is free or already marked with this skill's id, and creates nothing. For the
// name "notes" and an id part "ab12" the candidates are "notes", "notes-ab12", "notes-ab12-2",
// "notes-ab12-3" and so on.
common::Result<fs::path> named_directory(const fs::path& skills_dir, std::string_view name,
                                         std::string_view skill_id) {
  if (auto ok = check_name(name); !ok) return common::fail(ok.error());
  const std::string id = id_part(skill_id);
  if (id.empty()) return common::fail(std::string(kBadSkillId));
  for (std::size_t k = 0;; ++k) {
    std::string candidate(name);
    if (k >= 1) candidate += "-" + id;
    if (k >= 2) candidate += "-" + std::to_string(k);
    const fs::path folder = skills_dir / candidate;
    struct stat followed {};
    if (::stat(folder.c_str(), &followed) != 0) return folder;
    auto own = link_status(folder);
    if (!own) return common::fail(own.error());
    // A link ends the search with an error, even if the folder it points to carries the right
    // marker.
    if (S_ISLNK(own->st_mode)) return common::fail(std::string(kLinkedCache));
    // A missing or unreadable marker counts as another owner's folder, so the search moves on and
    // leaves that folder alone. The comparison uses the full id, not the shortened part.
    auto marker = read_text(folder / "skill_id");
    if (marker && *marker == skill_id) return folder;
  }
}

fs::path owner_directory(const fs::path& skills_dir, std::string_view owner) {
  // The hash turns any owner text into 64 hexadecimal digits, so its characters and length cannot
  // affect the path.
  return skills_dir / kTransfersFolder / common::sha256_hex(owner);
}

json::object ReadySkill::to_json() const {
  json::object out;
  out["archive_entry"] = archive_entry;
  out["directory"] = directory;
  out["entry"] = entry;
  // Left out, not written as null, when the text was not requested.
  if (instructions) out["instructions"] = *instructions;
  out["ready"] = true;
  return out;
}

common::Result<ReadySkill> ready(const fs::path& folder, bool instructions) {
  auto recorded = read_marker(folder / "entry.json");
  if (!recorded) return common::fail(recorded.error());
  auto parsed = common::json::parse_strict(*recorded);
  if (!parsed) return common::fail(parsed.error());
  if (!parsed->is_string())
    return common::fail("invalid type: expected a JSON string in entry.json");

  ReadySkill skill{.archive_entry = std::string(parsed->get_string())};
  std::error_code ec;
  const fs::path package = fs::canonical(folder / "package", ec);
  if (ec) return common::fail(common::err(ec));
  // An absolute archive_entry would replace package in this join, and ".." or links could lead out
  // of it. canonical() resolves them all, so the test below sees the real location.
  const fs::path entry = fs::canonical(package / skill.archive_entry, ec);
  if (ec) return common::fail(common::err(ec));
  if (!common::within(entry, package) || entry == package || !fs::is_regular_file(entry, ec)) {
    return common::fail(std::string(kBadEntryPath));
  }
  if (!entry.has_parent_path()) return common::fail(std::string(kBadEntryFolder));

  // This is the folder that holds the entry file, which can lie deeper than the package folder
  // itself.
  skill.directory = display(entry.parent_path());
  skill.entry = display(entry);
  if (instructions) {
    auto text = read_text(entry);
    if (!text) return common::fail(text.error());
    // The blank test applies only when instructions are requested; without them an empty entry
    // file still passes. The text is returned untrimmed.
    if (common::utf8::trim(*text).empty()) return common::fail(std::string(kEmptySkill));
    skill.instructions = std::move(*text);
  }
  return skill;
}

common::Result<std::vector<fs::path>> cache_directories(const fs::path& dir) {
  struct stat own {};
  if (::lstat(dir.c_str(), &own) != 0) {
    // An absent folder simply holds no caches, which lets remove_cache() run before any transfer
    // folder exists.
    if (errno == ENOENT) return std::vector<fs::path>{};
    return common::fail(common::last_os_error());
  }
  if (S_ISLNK(own.st_mode)) return common::fail(std::string(kLinkedCache));
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return common::fail(common::err(ec));
  std::vector<fs::path> found;
  fs::directory_iterator it(root, ec);
  if (ec) return common::fail(common::err(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::fail(common::err(ec));
    // Reads the entry's own type without following it, so links to folders are skipped.
    const auto status = it->symlink_status(ec);
    if (ec) return common::fail(common::err(ec));
    if (status.type() != fs::file_type::directory) continue;
    const fs::path path = root / it->path().filename();
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return common::fail(common::err(ec));
    if (resolved.parent_path() != root) continue;
    found.push_back(path);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is caught here.
  if (ec) return common::fail(common::err(ec));
  return found;
}

// Deletes each folder whose marker equals the id and returns their number. An error stops the
// walk, and folders deleted before it stay deleted.
common::Result<std::size_t> remove_matching_directories(const fs::path& dir,
                                                        std::string_view skill_id) {
  auto folders = cache_directories(dir);
  if (!folders) return common::fail(folders.error());
  std::size_t removed = 0;
  for (const auto& folder : *folders) {
    const fs::path marker = folder / "skill_id";
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) {
      // A folder without a marker has no known owner and is left in place.
      if (errno == ENOENT) continue;
      return common::fail(common::last_os_error());
    }
    // Links and oversized files are passed over before reading, since no valid id is longer than
    // kMaxIdBytes.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxIdBytes)) continue;
    auto text = read_text(marker);
    if (!text) return common::fail(text.error());
    if (*text != skill_id) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return common::fail(common::err(ec));
    ++removed;
  }
  return removed;
}

common::Result<std::size_t> remove_cache(const fs::path& skills_dir, std::string_view skill_id) {
  if (skill_id.empty() || skill_id.size() > kMaxIdBytes)
    return common::fail(std::string(kBadSkillId));
  auto removed = remove_matching_directories(skills_dir, skill_id);
  if (!removed) return removed;
  auto owners = cache_directories(skills_dir / kTransfersFolder);
  if (!owners) return common::fail(owners.error());
  for (const auto& owner : *owners) {
    auto more = remove_matching_directories(owner, skill_id);
    if (!more) return more;
    *removed += *more;
  }
  return removed;
}

common::Status move_legacy(const fs::path& skills_dir, const fs::path& cache,
                           std::string_view zip_fid, std::string_view skill_id) {
  const fs::path legacy = skills_dir / common::sha256_hex(zip_fid);
  struct stat st {};
  if (::stat(cache.c_str(), &st) == 0) return {};
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto own = link_status(legacy);
  if (!own) return common::fail(own.error());
  if (S_ISLNK(own->st_mode)) return common::fail(std::string(kLinkedCache));
  // The marker goes in before the rename, so the folder never appears under its new name without
  // an owner. If the rename fails, the old folder stays in place and a later call can repeat both
  // steps.
  if (auto written = write_marker(legacy / "skill_id", skill_id); !written) return written;
  if (::rename(legacy.c_str(), cache.c_str()) != 0) return common::fail(common::last_os_error());
  return {};
}

namespace {

common::Result<common::Fd> open_folder(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return common::fail(common::last_os_error());
  return fd;
}

}  // namespace

// Swaps by renaming: live to aside, incoming to live, then the aside copy is deleted. A failure of
// that last deletion is ignored, because the new folder is already in place and the leftover can
// be cleared later.
common::Status replace_folder(const fs::path& cache, const fs::path& incoming) {
  auto dir = open_folder(cache.parent_path());
  if (!dir) return common::fail(dir.error());
  const std::string live = cache.filename().native();
  const std::string aside = std::string(kReplacedPrefix) + live;
  // The aside name has to be free for the next rename, so a leftover copy goes first.
  if (auto stale = paths::tree::remove_beneath(dir->get(), aside); !stale) return stale;
  if (auto moved = paths::tree::rename_free(dir->get(), live, dir->get(), aside); !moved)
    return moved;
  // If the new folder cannot be placed, the old one is moved back and the caller gets the error of
  // the placement, not of the undo.
  if (auto placed = paths::tree::rename_free(AT_FDCWD, incoming.native(), dir->get(), live);
      !placed) {
    (void)paths::tree::rename_free(dir->get(), aside, dir->get(), live);
    return placed;
  }
  (void)paths::tree::remove_beneath(dir->get(), aside);
  return {};
}

// Takes each folder that replace_folder() left aside and either restores or deletes it. With
// "notes" set aside, it is moved back when no "notes" exists and deleted when one does. Failures
// are not reported; they are just missing from the count.
std::size_t settle_replaced(const fs::path& skills_dir) {
  auto dir = open_folder(skills_dir);
  if (!dir) return 0;
  auto names = paths::tree::list_names(dir->get());
  if (!names) return 0;
  std::size_t settled = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(kReplacedPrefix)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    const std::string live = name.substr(kReplacedPrefix.size());
    const bool cache_name = !live.empty() && !live.starts_with('.');
    if (cache_name && ::fstatat(dir->get(), live.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      if (paths::tree::rename_free(dir->get(), name, dir->get(), live)) ++settled;
      // Also reached when the move back failed, so the copy that was set aside is kept and not
      // deleted below.
      continue;
    }
    if (paths::tree::remove_beneath(dir->get(), name)) ++settled;
  }
  return settled;
}

}  // namespace skills

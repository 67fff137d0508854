/*
 * Keeps one JSON object from session to folder and offers the folder work around it: listing,
 * creating and choosing. Paths from requests go through validate_directory(), which turns them
 * into canonical directories before they are listed, created in or saved. Saved choices go through
 * resolve_directory() instead, where a vanished folder reads as no choice. Readers call
 * selections() and then resolve_directory(); select() does its own read, change and write of the
 * object under the lifecycle lock. Failures travel up as the text of the Result.
 */
#include "agent_workspace/agent_workspace.hpp"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent_workspace/user_dirs.hpp"
#include "common/c_text.hpp"
#include "common/utf8.hpp"
#include "paths/app_paths.hpp"
#include "paths/files.hpp"
#include "project_paths/unicode.hpp"

namespace agent_workspace {
namespace fs = std::filesystem;
namespace {

// Closes the stream on each way out of a block, the early error returns included; a null `dir`
// from a failed opendir() is skipped.
struct Dir {
  DIR* dir = nullptr;
  ~Dir() {
    if (dir != nullptr) ::closedir(dir);
  }
};

std::string lower(const std::string& text) {
  // GLib hands back a new string that must be freed here; g_free() accepts null, so the fallback
  // to the unchanged text needs no branch of its own.
  gchar* folded = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = folded != nullptr ? folded : text;
  g_free(folded);
  return out;
}

bool names_directory(const fs::path& path) {
  // stat() follows links, so a link to a folder counts as a folder, while a dangling link or an
  // unreadable path counts as none.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

common::Result<fs::path> config() {
  auto dir = paths::app_paths::config_directory();
  if (!dir) return dir;
  return *dir / "agent-workspaces.json";
}

common::Result<boost::json::object> selections() {
  auto file = config();
  if (!file) return common::fail(file.error());
  auto value = paths::files::read_json(*file);
  if (!value) return common::fail(value.error());
  if (!value->has_value()) return boost::json::object{};
  if (!(*value)->is_object()) return common::fail(std::string(kInvalidConfig));
  return std::move((*value)->as_object());
}

common::Result<std::optional<fs::path>> resolve_directory(const boost::json::object& choices,
                                                          std::string_view session) {
  const auto* saved = choices.if_contains(session);
  // A NUL byte would end the path early at the system call and could resolve a different folder,
  // so it is ruled out before the path is built.
  if (saved == nullptr || !saved->is_string() || common::has_nul(saved->get_string())) {
    return std::optional<fs::path>{};
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(saved->get_string())), ec);
  // A folder deleted since it was saved, or one whose parent is now a file, means "no choice".
  // Other errors, such as a denied permission or a loop of links, go on to the failure below.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return std::optional<fs::path>{};
  }
  if (ec) return common::fail(common::err(ec));
  // canonical() succeeds for a regular file too, so the type needs its own test.
  if (!names_directory(canonical)) return std::optional<fs::path>{};
  return std::optional<fs::path>(std::move(canonical));
}

common::Result<fs::path> validate_directory(std::string_view path) {
  if (auto checked = common::path_without_nul(path); !checked) return common::fail(checked.error());
  const fs::path given{std::string(path)};
  // A relative path would depend on the process's working directory, so it is refused before
  // canonical() could resolve it.
  if (!given.is_absolute()) return common::fail(std::string(kInvalidDirectory));
  std::error_code ec;
  // Resolves links and ".." and needs the path to exist: a missing folder therefore fails with the
  // system's text, not with kInvalidDirectory.
  fs::path canonical = fs::canonical(given, ec);
  if (ec) return common::fail(common::err(ec));
  if (!names_directory(canonical)) return common::fail(std::string(kInvalidDirectory));
  return canonical;
}

common::Result<std::string> validate_folder_name(std::string_view name) {
  const std::string text = common::utf8::lossy(name);
  const std::string trimmed(common::utf8::trim(text));
  const std::vector<char32_t> kept = common::utf8::decode(trimmed);
  // The tests look at the trimmed text, so " .. " is refused just like "..", and "v1." fails on
  // its last character, while " notes " passes as "notes". Refusing separators keeps the name a
  // single component, which create_folder() relies on when it appends it to the parent.
  const bool bad = trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.ends_with('.') ||
                   std::any_of(kept.begin(), kept.end(), [](char32_t c) {
                     return common::utf8::is_control(c) || project_paths::unicode::is_reserved(c);
                   });
  if (bad) return common::fail(std::string(kInvalidFolderName));
  return trimmed;
}

common::Result<Listing> listing(std::string_view path, bool show_hidden) {
  auto folder = validate_directory(path);
  if (!folder) return common::fail(folder.error());
  Dir dir{::opendir(folder->c_str())};
  if (dir.dir == nullptr) return common::fail(common::last_os_error());
  // Carries the folded name beside the entry, so that it is computed once and not at each
  // comparison of the sort.
  struct Entry {
    std::string key;
    FolderEntry entry;
  };
  std::vector<Entry> entries;
  for (;;) {
    // readdir() returns null both at the end and on failure, and errno alone tells them apart. It
    // is cleared on each turn because the stat() calls below may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(dir.dir);
    if (entry == nullptr) {
      if (errno != 0) return common::fail(common::last_os_error());
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    std::string name = common::utf8::lossy(raw);
    if (!show_hidden && name.starts_with('.')) continue;
    // The path is built from the raw bytes, not from the converted name: a folder whose name is
    // not valid UTF-8 could not be found under its display form.
    const fs::path full = *folder / std::string(raw);
    if (!names_directory(full)) continue;
    std::string key = lower(name);
    entries.push_back({std::move(key), {std::move(name), full.string()}});
  }
  // Names that differ only in case, such as "Docs" and "docs", have equal keys and keep the order
  // in which they were read.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  Listing out{.directory = folder->string()};
  // The parent path of the root is the root itself, so it is left out there.
  if (*folder != folder->root_path()) out.parent = folder->parent_path().string();
  out.entries.reserve(entries.size());
  for (auto& e : entries) out.entries.push_back(std::move(e.entry));
  return out;
}

common::Result<fs::path> create_folder(std::string_view parent, std::string_view name) {
  if (auto checked = common::path_without_nul(parent); !checked) return common::fail(checked.error());
  if (auto checked = common::text_without_nul(name, "name"); !checked) return common::fail(checked.error());
  auto folder = validate_directory(parent);
  if (!folder) return common::fail(folder.error());
  auto trimmed = validate_folder_name(name);
  if (!trimmed) return common::fail(trimmed.error());
  const fs::path target = *folder / *trimmed;
  struct stat st {};
  // Anything under that name counts, files included. A dangling link gives ENOENT here and makes
  // mkdir() fail instead, as does a name taken between the two calls.
  if (::stat(target.c_str(), &st) == 0) return common::fail(std::string(kAlreadyExists));
  if (errno != ENOENT) return common::fail(common::last_os_error());
  // The process's umask takes its bits off 0777; only this one level is created.
  if (::mkdir(target.c_str(), 0777) != 0) return common::fail(common::last_os_error());
  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return common::fail(common::err(ec));
  return canonical;
}

common::Result<fs::path> directory(std::string_view session) {
  auto choices = selections();
  if (!choices) return common::fail(choices.error());
  auto folder = resolve_directory(*choices, session);
  if (!folder) return common::fail(folder.error());
  // A missing choice is an error here, whereas info() turns the same state into an empty answer.
  if (!folder->has_value()) return common::fail(std::string(kNoSelection));
  return **folder;
}

common::Result<InfoAnswer> info(const InfoRequest& request) {
  auto choices = selections();
  if (!choices) return common::fail(choices.error());
  auto folder = resolve_directory(*choices, request.session);
  if (!folder) return common::fail(folder.error());
  if (!folder->has_value()) return InfoAnswer{};
  return InfoAnswer{.directory = (*folder)->string()};
}

common::Result<BrowseAnswer> browse(const BrowseRequest& request) {
  auto home = paths::app_paths::home_directory();
  if (!home) return common::fail(std::string(kUnknownHome));
  const std::string folder =
      request.path && !request.path->empty() ? *request.path : home->string();
  auto listed = listing(folder, request.show_hidden);
  if (!listed) return common::fail(listed.error());

  BrowseAnswer out{.listing = std::move(*listed), .home = home->string(), .roots = {"/"}};
  const std::pair<const char*, std::optional<fs::path>> places[] = {
      {"home", *home},
      {"desktop", user_directory("DESKTOP", "Desktop")},
      {"documents", user_directory("DOCUMENTS", "Documents")},
      {"downloads", user_directory("DOWNLOAD", "Downloads")},
  };
  for (const auto& [kind, place] : places) {
    if (!place) continue;
    auto valid = validate_directory(place->string());
    // A place that does not exist or is not a folder is dropped without failing the whole answer.
    // Shortcuts carry canonical paths, while `home` keeps the path as it was found.
    if (!valid) continue;
    out.shortcuts.push_back({.kind = kind, .path = valid->string()});
  }
  out.shortcuts.push_back({.kind = "root", .path = "/"});
  return out;
}

common::Result<DirectoryAnswer> create(const CreateRequest& request) {
  auto created = create_folder(request.path, request.name);
  if (!created) return common::fail(created.error());
  return DirectoryAnswer{.directory = created->string()};
}

common::Result<DirectoryAnswer> create_in_scope(
    paths::directory_access::DirectoryAccessState& access, const std::string& scope_id,
    std::shared_ptr<std::atomic<bool>> alive, const CreateRequest& request) {
  if (auto registered = access.register_scope(scope_id, std::move(alive)); !registered) {
    return common::fail(registered.error());
  }
  auto result = create(request);
  access.release_scope(scope_id);
  return result;
}

common::Result<DirectoryAnswer> select(lifecycle::SessionLifecycle& state,
                                       const SelectRequest& request) {
  auto folder = validate_directory(request.directory);
  if (!folder) return common::fail(folder.error());
  {
    // Opening the folder needs read permission, which the checks before it do not prove, so a
    // folder that cannot be listed is never saved. The stream is closed before the lock is taken.
    Dir probe{::opendir(folder->c_str())};
    if (probe.dir == nullptr) return common::fail(common::last_os_error());
  }
  // Held over reading, changing and writing: if two sessions both read {} at once, the later write
  // would otherwise drop the first one's folder.
  auto lifecycle = state.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  auto choices = selections();
  if (!choices) return common::fail(choices.error());
  (*choices)[request.session] = folder->string();
  auto file = config();
  if (!file) return common::fail(file.error());
  if (auto written = paths::files::write_json(*file, *choices); !written) {
    return common::fail(written.error());
  }
  return DirectoryAnswer{.directory = folder->string()};
}

}  // namespace agent_workspace

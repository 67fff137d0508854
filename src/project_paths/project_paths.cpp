/*
 * Records which folder holds the projects and gives each project a lasting folder name below it.
 * configured() reads the recorded text, selected() turns it into a checked canonical path, and
 * project_directory() combines that path with the index file stored in the root. A project already
 * in the index keeps its folder name whatever its title becomes. For a new one, folder_title() and
 * a prefix of the id form the name, which is written to the index before it is returned.
 */
#include "project_paths/project_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <boost/json/object.hpp>

#include "common/c_text.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "paths/app_paths.hpp"
#include "paths/files.hpp"
#include "project_paths/unicode.hpp"

namespace project_paths {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kTitleChars = 48;
// The caps leave room for the rest of the name: 160 bytes, 7 for the prefix "项目-", 2 for "--" and
// 64 for a full id make 233, below the usual limit of 255 bytes for a file name.
constexpr std::size_t kTitleBytes = 160;
// Tried in this order, so the shortest free name wins. valid_entry() accepts the same lengths, so
// dropping one here would make indexes that already use it invalid.
constexpr std::size_t kPrefixLengths[] = {8, 12, 16, 64};

// Keeps an indexed name to a single visible component below the root; the dot test also rules out
// "." and "..". For a key that starts with 0123abcd, "Notes--0123abcd" passes, while
// "Notes--0123ABCD" fails because the suffix is compared exactly.
bool valid_entry(std::string_view key, std::string_view value) {
  if (!unicode::is_hex_id(key) || common::has_nul(value)) return false;
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) {
    return false;
  }
  if (value.starts_with('.')) return false;
  for (std::size_t n : kPrefixLengths) {
    const std::string suffix = "--" + std::string(key.substr(0, n));
    if (value.ends_with(suffix)) return true;
  }
  return false;
}

// Folds only ASCII letters, so "com1" matches as COM1, while "com0" and "com10" do not match.
bool is_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// Whether anything, even a dangling link, is at `path`. Missing parents count as nothing.
common::Result<bool> occupied(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return common::fail(common::last_os_error());
}

// Follows links, unlike occupied(): a dangling link counts as absent here.
common::Result<bool> exists_followed(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return common::fail(common::last_os_error());
}

}  // namespace

common::Result<fs::path> config() {
  auto dir = paths::app_paths::config_directory();
  if (!dir) return dir;
  return *dir / "projects.json";
}

common::Result<fs::path> legacy() {
  auto dir = paths::app_paths::app_data_directory();
  if (!dir) return dir;
  return *dir / "runtime" / "projects";
}

common::Result<std::optional<std::string>> configured() {
  auto file = config();
  if (!file) return common::fail(file.error());
  auto value = paths::files::read_json(*file);
  if (!value) return common::fail(value.error());
  if (!value->has_value()) return std::optional<std::string>{};
  const boost::json::value* directory = common::json::member(**value, "directory");
  // A NUL byte would cut the path short once it is passed to stat() as a C string, so another
  // folder could be tested than the one recorded.
  if (directory == nullptr || !directory->is_string() || common::has_nul(directory->get_string())) {
    return common::fail(std::string(kInvalidConfig));
  }
  return std::optional<std::string>(std::string(directory->get_string()));
}

common::Result<std::optional<fs::path>> selected() {
  auto raw = configured();
  if (!raw) return common::fail(raw.error());
  if (!raw->has_value()) return std::optional<fs::path>{};
  const fs::path directory(**raw);
  struct stat st {};
  // Any stat() failure gives this one message, including a refused permission, not just a missing
  // folder.
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return common::fail(std::string(kRootUnreachable));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(directory, ec);
  if (ec) return common::fail(common::err(ec));
  return std::optional<fs::path>(std::move(canonical));
}

common::Status write_config(const fs::path& file, const fs::path& directory, bool is_default) {
  boost::json::object value;
  value["default"] = is_default;
  value["directory"] = directory.string();
  return paths::files::write_json(file, value);
}

common::Result<std::map<std::string, std::string>> project_index(const fs::path& root) {
  auto value = paths::files::read_json(root / kIndexName);
  if (!value) return common::fail(value.error());
  std::map<std::string, std::string> index;
  if (!value->has_value()) return index;
  const auto* object = (*value)->if_object();
  if (object == nullptr) {
    return common::fail("invalid type: expected a map of project ids to folder names");
  }
  for (const auto& member : *object) {
    const auto* name = member.value().if_string();
    if (name == nullptr) {
      return common::fail("invalid type: expected a folder name string for `" +
                          std::string(member.key()) + "`");
    }
    index[std::string(member.key())] = std::string(*name);
  }
  // One bad entry fails the whole index. project_directory() then stops before it rewrites the
  // file, so the existing content is kept as it is.
  for (const auto& [key, name] : index) {
    if (!valid_entry(key, name)) return common::fail(std::string(kInvalidIndex));
  }
  return index;
}

// Builds the name in a fixed order: replace, cut, trim, then handle the empty and device cases.
// The title "a/b. " becomes "a-b", and " .. " becomes kUntitled.
std::string folder_title(std::string_view title) {
  std::vector<char32_t> chars = common::utf8::decode(title);
  for (char32_t& c : chars) {
    if (common::utf8::is_control(c) || unicode::is_reserved(c)) c = U'-';
  }
  // Cuts by characters first and then by encoded bytes, removing whole characters so that no UTF-8
  // sequence is split. 48 characters of three bytes take 144 bytes and stay; 48 of four bytes take
  // 192 and are reduced to 40.
  if (chars.size() > kTitleChars) chars.resize(kTitleChars);
  while (common::utf8::encode(chars).size() > kTitleBytes) chars.pop_back();
  auto trimmed = [](char32_t c) { return common::utf8::is_white_space(c) || c == U'.'; };
  // Trimming comes after the cut because the cut can leave a space or dot at the end. Without
  // leading dots the finished name also passes valid_entry().
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && trimmed(chars[begin])) ++begin;
  while (end > begin && trimmed(chars[end - 1])) --end;
  const std::string text = common::utf8::encode({chars.begin() + static_cast<std::ptrdiff_t>(begin),
                                            chars.begin() + static_cast<std::ptrdiff_t>(end)});
  if (text.empty()) return std::string(kUntitled);
  // With no dot, find() gives npos and the stem is the whole text. "con.txt" has the stem "con"
  // and becomes "项目-con.txt".
  const std::string_view stem = std::string_view(text).substr(0, text.find('.'));
  if (is_device_name(stem)) return "项目-" + text;
  return text;
}

common::Result<fs::path> project_directory(std::string_view id, std::string_view title) {
  auto root = selected();
  if (!root) return common::fail(root.error());
  if (!root->has_value()) return common::fail(std::string(kNoRootForProject));
  auto index = project_index(**root);
  if (!index) return common::fail(index.error());
  // Answers from the index alone, without checking that the folder still exists.
  if (auto known = index->find(std::string(id)); known != index->end()) {
    return **root / known->second;
  }
  const std::string base = folder_title(title);
  // For the title "a/b" and an id starting 0123abcd4567, the first candidate is "a-b--0123abcd"
  // and the second "a-b--0123abcd4567".
  for (std::size_t n : kPrefixLengths) {
    const std::string candidate = base + "--" + std::string(id.substr(0, n));
    const fs::path target = **root / candidate;
    // This must come before the rename below, since rename() silently replaces an empty folder at
    // its target.
    auto taken = occupied(target);
    if (!taken) return common::fail(taken.error());
    if (*taken) continue;
    // A name in the index belongs to another project even while its folder is missing from disk,
    // so a free path alone is not enough.
    bool indexed = false;
    for (const auto& [key, name] : *index) indexed = indexed || name == candidate;
    if (indexed) continue;

    // A folder of the older layout, named by the bare id, lies in the same root (a root
    // change copies it there from the old root) and is renamed into the new name.
    bool renamed = false;
    const fs::path old_folder = **root / std::string(id);
    auto legacy_present = exists_followed(old_folder);
    if (!legacy_present) return common::fail(legacy_present.error());
    if (*legacy_present) {
      if (::rename(old_folder.c_str(), target.c_str()) != 0) {
        return common::fail(common::last_os_error());
      }
      renamed = true;
    }
    // The index is written as a whole, so the known entries are copied in before the new one is
    // added.
    boost::json::object updated;
    for (const auto& [key, name] : *index) updated[key] = name;
    updated[std::string(id)] = candidate;
    if (auto written = paths::files::write_json(**root / kIndexName, updated); !written) {
      // Puts the folder back under its bare id, where the next call looks for it. The result of
      // this undo is dropped and the caller gets the write error.
      if (renamed) (void)::rename(target.c_str(), old_folder.c_str());
      return common::fail(written.error());
    }
    return target;
  }
  return common::fail(std::string(kNameConflict));
}

common::Result<RootAnswer> project_directory_info(lifecycle::SessionLifecycle& state) {
  auto lifecycle = state.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  auto root = selected();
  if (root) {
    if (!root->has_value()) return RootAnswer{};
    return RootAnswer{.directory = (*root)->string()};
  }
  // selected() failed, so the raw setting is read again to tell the cases apart: a recorded folder
  // that cannot be reached is answered as no root, while an unreadable or invalid configuration
  // stays an error.
  auto raw = configured();
  if (!raw) return common::fail(raw.error());
  if (raw->has_value()) {
    struct stat st {};
    if (::stat((*raw)->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return RootAnswer{};
    }
  }
  // The recorded folder is reachable or no setting is there by now, so the first error from
  // selected() is the one to report.
  return common::fail(root.error());
}

common::Status project_directory_open(lifecycle::SessionLifecycle& state,
                                      const FolderOpener& opener) {
  auto lifecycle = state.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  auto root = selected();
  if (!root) return common::fail(root.error());
  if (!root->has_value()) return common::fail(std::string(kNoRootToOpen));
  // The opener runs with the lifecycle lock still held, so a slow one keeps other users of the
  // lock waiting.
  return opener(**root);
}

}  // namespace project_paths

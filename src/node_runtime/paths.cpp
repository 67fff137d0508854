/*
 * Maps agent paths to places on disk along two routes that share bounded_path() and
 * strip_workspace(). On the scoped route, scoped_components() splits the path into names,
 * open_scoped() walks them beneath the opened root, and scoped() rebuilds a path from them. On the
 * change route, file_change_target() finds the real target; approved_file_change() then holds it
 * against the approval or the root, and the action reports it if it lies outside. Nothing is
 * remembered between calls, so an answer describes the disk only as it was then.
 */
#include "node_runtime/paths.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/utf8.hpp"
#include "common/within.hpp"
#include "node_runtime/beneath.hpp"
#include "node_runtime/errors.hpp"

namespace node_runtime {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWorkspace = "/workspace";

// The leading slash is a part of its own and the empty part after a trailing slash is dropped:
// "/a/b/" gives "/", "a", "b".
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  return common::utf8::valid(text);
}

}  // namespace

common::Status bounded_path(std::string_view path) {
  if (auto checked = common::path_without_nul(path); !checked) return checked;
  std::size_t components = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A component starts at a non-slash that is first or follows a slash, so "a//b/" counts 2.
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++components;
  }
  if (components > beneath::kMaxDepth) return common::fail(std::string(kPathTooDeep));
  // PATH_MAX includes the closing NUL, so a path of exactly that many bytes is already too long.
  if (path.size() >= PATH_MAX) return common::fail(std::string(kPathTooLong));
  return {};
}

std::string strip_workspace(std::string_view path) {
  std::string rest(path);
  // "/workspace/src/a" becomes "src/a", while "/workspaces/a" stays as it is. "/workspace//etc"
  // becomes the absolute "/etc", which callers then treat like any other absolute path.
  if (rest.starts_with("/workspace/")) rest.erase(0, kWorkspace.size() + 1);
  if (rest == kWorkspace) rest.clear();
  return rest;
}

common::Result<std::vector<std::string>> scoped_components(const fs::path& root, std::string_view path) {
  if (auto bounded = bounded_path(path); !bounded) return common::fail(bounded.error());
  const fs::path rest(strip_workspace(path));
  std::vector<std::string> parts = parts_of(rest);
  if (rest.is_absolute()) {
    const auto base = parts_of(root);
    // This test must precede the erase, which relies on the root's parts coming first: under
    // "/home/p", "/home/p/src/a" loses three parts and leaves "src", "a".
    if (!common::within(rest, root)) return common::fail(std::string(kOutsideProject));
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base.size()));
  }
  std::vector<std::string> out;
  for (auto& part : parts) {
    if (part == ".") continue;
    // ".." is refused even where it would stay inside, as in "a/../b".
    if (part == ".." || part == "/") return common::fail(std::string(kInvalidPath));
    out.push_back(std::move(part));
  }
  return out;
}

common::Result<ScopedWalk> open_scoped(const fs::path& root, std::string_view path) {
  auto parts = scoped_components(root, path);
  if (!parts) return common::fail(parts.error());
  auto opened = beneath::open_root(root);
  if (!opened) return common::fail(opened.error());
  beneath::WalkOptions check;
  check.lenient = true;
  auto entry = beneath::walk(*opened, *parts, check);
  if (!entry) return common::fail(entry.error());
  return ScopedWalk{std::move(*opened), std::move(*parts), std::move(*entry)};
}

common::Result<fs::path> scoped(const fs::path& root, std::string_view path) {
  auto checked = open_scoped(root, path);
  if (!checked) return common::fail(checked.error());
  fs::path out = root;
  for (const auto& part : checked->parts) out /= part;
  return out;
}

common::Result<ChangeTarget> file_change_target(const fs::path& root, std::string_view path) {
  if (auto bounded = bounded_path(path); !bounded) return common::fail(bounded.error());
  // Joining an absolute path replaces the root, so "/etc/hosts" stays outside it.
  const fs::path lexical = root / fs::path(strip_workspace(path));
  fs::path cursor = lexical;
  // Climbs from the full path to the nearest ancestor that resolves. If "new" is missing,
  // "new/a.txt" climbs twice to the root, and both names are appended to its canonical form.
  for (;;) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(cursor, ec);
    if (!ec) {
      const fs::path rest = lexical.lexically_relative(cursor);
      struct stat st {};
      if (::stat(canonical.c_str(), &st) != 0) return common::fail(common::last_os_error());
      const bool no_rest = rest.empty() || rest == ".";
      if (no_rest) {
        if (!S_ISREG(st.st_mode)) return common::fail(std::string(kNotRegularFile));
        return ChangeTarget{lexical, canonical};
      }
      if (!S_ISDIR(st.st_mode)) return common::fail(std::string(kInvalidPath));
      fs::path target = canonical;
      for (const auto& part : rest) {
        const std::string name = part.string();
        if (name.empty()) continue;
        if (name == "." || name == ".." || name == "/") return common::fail(std::string(kInvalidPath));
        target /= part;
      }
      return ChangeTarget{lexical, target};
    }
    if (ec != std::errc::no_such_file_or_directory) return common::fail(common::err(ec));
    struct stat st {};
    // canonical() reports a dangling link as missing too. Without this check the climb would pass
    // the link and name a target other than the file a write through it would reach.
    if (::lstat(cursor.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return common::fail(std::string(kInvalidPath));
    } else if (errno != ENOENT) {
      return common::fail(common::last_os_error());
    }
    if (!cursor.has_relative_path()) return common::fail(std::string(kInvalidPath));
    fs::path parent = cursor.parent_path();
    if (parent == cursor) return common::fail(std::string(kInvalidPath));
    cursor = std::move(parent);
  }
}

common::Result<ChangeTarget> approved_file_change(const fs::path& root, std::string_view path,
                                                  const std::optional<std::string>& approved) {
  if (auto bounded = bounded_path(path); !bounded) return common::fail(bounded.error());
  if (approved) {
    if (auto checked = common::path_without_nul(*approved); !checked) return common::fail(checked.error());
  }
  auto change = file_change_target(root, path);
  if (!change) return change;
  // An approval is compared even when the target lies inside the root. Comparing parts makes
  // doubled or trailing slashes irrelevant.
  if (approved) {
    if (parts_of(change->target) != parts_of(fs::path(*approved))) {
      return common::fail(std::string(kTargetChanged));
    }
  } else if (!common::within(change->target, root)) {
    return common::fail(std::string(kNeedsApproval));
  }
  return change;
}

common::Result<boost::json::value> file_change_target_action(const fs::path& root,
                                                             const requests::Path& request) {
  auto change = file_change_target(root, request.path);
  if (!change) return common::fail(change.error());
  if (common::within(change->target, root)) return boost::json::value(nullptr);
  const std::string text = change->target.string();
  // File names on Linux are plain bytes, but JSON text must be Unicode.
  if (!valid_utf8(text)) return common::fail(std::string(kPathNotDisplayable));
  return boost::json::value(text);
}

}  // namespace node_runtime

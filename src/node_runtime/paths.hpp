// Agent paths: how "/workspace/..." and friends map onto a session root, and which changes
// outside the root the user has approved.
//
// The agent sees the session root as "/workspace". A path is "/workspace", "/workspace/<rest>",
// a path relative to the root, or an absolute path under the root. Scoped paths (reads,
// listings, byte writes, folders, removal, renaming, a process's working folder) must stay
// inside the root after links are followed. Text changes may reach a file outside the root
// only when the request carries the real target the user approved.
//
// These functions change nothing on disk and take no lock; they may be called from any
// thread. `root` is always the session's canonical root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/beneath.hpp"
#include "node_runtime/requests.hpp"

namespace node_runtime {

// The checks every agent path passes before anything else, in this order: a NUL byte fails
// with "路径包含空字符", more than beneath::kMaxDepth components (names between slashes) with
// "路径层级过深", PATH_MAX bytes or more with "路径过长".
common::Status bounded_path(std::string_view path);

// "/workspace/" removed once from the front, then "/workspace" alone made empty.
std::string strip_workspace(std::string_view path);

// The normal components, beneath the root, that a scoped agent path names. The errors of
// bounded_path() come first. "." is skipped;
// ".." or a second root fails with "项目路径无效"; an absolute path that does not begin with
// the root fails with "路径超出项目目录". An empty list names the root itself.
common::Result<std::vector<std::string>> scoped_components(const std::filesystem::path& root,
                                                           std::string_view path);

// The path inside the root that a scoped agent path names, after checking that its existing
// part, links followed beneath the root, stays inside ("路径超出项目目录"). A link that leads
// outside the root fails even when its target does not exist yet.
common::Result<std::filesystem::path> scoped(const std::filesystem::path& root, std::string_view path);

// What scoped() checks, kept open for the walk that acts on the path: the opened root, the
// components beneath it and the entry the check's walk ended at. When that entry exists (not
// `missing`), it is the one a walk that follows the final link would reach, so an action on an
// existing entry takes it instead of walking the path a second time; a missing one says only
// that the check stopped (a missing or non-folder component), and the acting walk gives the
// exact error.
struct ScopedWalk {
  beneath::Root root;
  std::vector<std::string> parts;
  beneath::Entry checked;
};
common::Result<ScopedWalk> open_scoped(const std::filesystem::path& root, std::string_view path);

// The file a text change would write: `lexical` is the agent path joined to the root (".."
// kept), `target` the real target: the nearest existing ancestor in canonical form followed by
// the missing rest.
struct ChangeTarget {
  std::filesystem::path lexical;
  std::filesystem::path target;
};

// Errors: those of bounded_path() first; "项目路径无效" for a dangling link on the way, an
// existing part that is not a folder, or "." / ".." in the missing rest; "目标不是普通文件"
// for an existing target that is not a regular file; the system's text for other failures.
common::Result<ChangeTarget> file_change_target(const std::filesystem::path& root, std::string_view path);

// The change target when the change is allowed: with `approved`, the real target must equal
// it component by component ("文件的实际路径已改变，请重新授权。"); without, it must lie in the
// root ("项目目录外的文件需要单次授权。"). An approved path holding a NUL byte fails with
// "路径包含空字符" before anything is looked at.
common::Result<ChangeTarget> approved_file_change(const std::filesystem::path& root, std::string_view path,
                                                  const std::optional<std::string>& approved);

// The runtime action "file_change_target": null when the real target lies in the root, else
// its path as text ("文件路径无法显示" when that is not UTF-8).
common::Result<boost::json::value> file_change_target_action(const std::filesystem::path& root,
                                                             const requests::Path& request);

}  // namespace node_runtime

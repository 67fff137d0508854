// Agent workspaces: the folder each agent session works in when it is not a project.
//
// The choices live in "agent-workspaces.json" in the application configuration directory, an
// object from agent session id to the canonical path of its folder, written whole and
// atomically by select(). A saved folder counts only while it is an existing directory.
//
// The four bridge methods take their request records (records.hpp, read from the request's
// "params" by wire.hpp) and answer a typed record or an error text for the reply. info() only
// reads one small file and may run on the connection's own task; browse(), create() and
// select() block on the file system and belong on the blocking pool. All calls are
// thread-safe; select() holds the runtime's lifecycle lock while it rewrites the file, so a
// session never sees a half-made choice.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "agent_workspace/records.hpp"
#include "common/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "paths/directory_access.hpp"

namespace agent_workspace {

inline constexpr std::string_view kInvalidConfig = "Agent 工作目录配置无效";
inline constexpr std::string_view kInvalidDirectory = "请选择有效的工作目录";
inline constexpr std::string_view kInvalidFolderName = "请输入有效的文件夹名称";
inline constexpr std::string_view kAlreadyExists = "同名文件或文件夹已存在";
inline constexpr std::string_view kNoSelection = "请先选择 Agent 工作目录";
inline constexpr std::string_view kMissingSession = "缺少 Agent 会话编号";
inline constexpr std::string_view kMissingCreateArguments = "缺少目录路径或文件夹名称";
inline constexpr std::string_view kMissingSelectArguments = "缺少 Agent 会话编号或工作目录";
inline constexpr std::string_view kInvalidSession = "Agent 会话编号无效";
inline constexpr std::string_view kUnknownHome = "unknown path";
inline constexpr std::size_t kMaxSessionBytes = 256;

// "agent-workspaces.json" in the application configuration directory.
common::Result<std::filesystem::path> config();

// The saved choices. Empty when the file is absent; the read or parser's text, or
// kInvalidConfig for JSON that is not an object.
common::Result<boost::json::object> selections();

// The usable folder saved for `session` in `choices`: nothing when the member is missing, not
// a string or holds a NUL byte, or when the folder no longer exists or is not a directory.
// Other failures to resolve it answer the system's text.
common::Result<std::optional<std::filesystem::path>> resolve_directory(
    const boost::json::object& choices, std::string_view session);

// An absolute path naming a directory, in canonical form. "路径包含空字符" for a path holding
// a NUL byte (before anything else), kInvalidDirectory for a relative path or one that is not
// a directory; the system's text when it cannot be resolved.
common::Result<std::filesystem::path> validate_directory(std::string_view path);

// The name trimmed of Unicode white space, refused with kInvalidFolderName when empty, "." or
// "..", ending with ".", or holding a control character or one of < > : \ / ? * | ".
common::Result<std::string> validate_folder_name(std::string_view name);

// One folder in canonical form, its parent (nothing for the root) and its sub-folders (links
// to folders included, under the link's own path) sorted by lower-cased name, hidden ones only
// when `show_hidden`. Files are never listed.
common::Result<Listing> listing(std::string_view path, bool show_hidden);

// Creates the single folder `name` in `parent` and answers its canonical path. A NUL byte
// fails first: "路径包含空字符" in `parent`, "参数 name 包含空字符" in `name`.
common::Result<std::filesystem::path> create_folder(std::string_view parent, std::string_view name);

// The agent session's folder for the runtime; kNoSelection when there is no usable one.
common::Result<std::filesystem::path> directory(std::string_view session);

// "agent_workspace_info": the session's usable folder, nothing when it has none.
common::Result<InfoAnswer> info(const InfoRequest& request);

// "agent_workspace_browse": the listing of the path (the home folder when it is empty) with
// the usual places that are folders, the home folder and the root "/".
common::Result<BrowseAnswer> browse(const BrowseRequest& request);

// "agent_workspace_create": the new folder. The scope around it is the caller's (see
// create_in_scope).
common::Result<DirectoryAnswer> create(const CreateRequest& request);

// create() inside the directory-access scope `scope_id` ("<connection id>:<request id>"):
// registers the scope with `alive` first (its failure is the answer and nothing is created)
// and releases it when done, whatever the outcome.
common::Result<DirectoryAnswer> create_in_scope(
    paths::directory_access::DirectoryAccessState& access, const std::string& scope_id,
    std::shared_ptr<std::atomic<bool>> alive, const CreateRequest& request);

// "agent_workspace_select": the folder stored for the session.
common::Result<DirectoryAnswer> select(lifecycle::SessionLifecycle& state,
                                       const SelectRequest& request);

}  // namespace agent_workspace

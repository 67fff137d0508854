// The projects root and the project folders under it.
//
// The projects root is the folder the user chose for project folders, recorded as
// {"default": bool, "directory": "<absolute path>"} in "projects.json" in the application
// configuration directory. Each project gets one folder directly under the root, named
// "<folder title>--<id prefix>", and the root's index ".quorvane-projects.json" maps every
// project id (64 hexadecimal digits) to its folder name so that a project finds its folder
// again after its title changed.
//
// Every call blocks on the file system; run them on the blocking pool. Callers that read or
// change the root hold the runtime's lifecycle lock (the external operations below take it
// themselves), so index updates never overlap.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "project_paths/records.hpp"

namespace project_paths {

inline constexpr std::string_view kIndexName = ".quorvane-projects.json";
inline constexpr std::string_view kInvalidConfig = "项目目录配置无效";
inline constexpr std::string_view kRootUnreachable = "找不到已选择的项目根目录，请连接原磁盘后重试";
inline constexpr std::string_view kNoRootToOpen = "尚未选择项目根目录";
inline constexpr std::string_view kNoRootForProject = "请先选择项目保存位置，再打开项目";
inline constexpr std::string_view kInvalidIndex = "项目目录索引无效，请保留原文件并检查保存位置";
inline constexpr std::string_view kNameConflict = "项目目录名称冲突，请检查保存位置";
inline constexpr std::string_view kUntitled = "未命名项目";

// "projects.json" in the application configuration directory.
common::Result<std::filesystem::path> config();

// The folder of the older layout: "runtime/projects" in the application data directory. It
// is only ever the source of a first root change.
common::Result<std::filesystem::path> legacy();

// The raw "directory" text of "projects.json", unchecked. Nothing when the file is absent;
// the read or parser's error text, or kInvalidConfig when "directory" is missing, not a
// string or holds a NUL byte.
common::Result<std::optional<std::string>> configured();

// The usable projects root in canonical form. Nothing when no root was chosen;
// kRootUnreachable when the chosen root is missing or not a folder; the errors of
// configured() otherwise.
common::Result<std::optional<std::filesystem::path>> selected();

// Writes {"default": is_default, "directory": directory} to `file` atomically.
common::Status write_config(const std::filesystem::path& file,
                            const std::filesystem::path& directory, bool is_default);

// The index of `root`: project id -> folder name. An absent index is empty. A file that is
// not an object of strings fails with the parser's text; an entry whose key is not 64
// hexadecimal digits, or whose value holds "/", "\" or a NUL byte, begins with "." or does
// not end with "--" and the first 8, 12, 16 or 64 characters of its key fails with
// kInvalidIndex.
common::Result<std::map<std::string, std::string>> project_index(const std::filesystem::path& root);

// The folder name made from a project title: control characters and < > : " / \ | ? * become
// "-", at most 48 characters and 160 bytes are kept, white space and dots are trimmed from
// both ends, an empty result becomes kUntitled, and a reserved device name (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, before the first dot, any case) gets the prefix "项目-". Never empty.
std::string folder_title(std::string_view title);

// The folder of project `id` (64 hexadecimal digits) under the selected root. A known id
// answers its indexed folder. A new id takes the first free name of
// "<folder title>--<first 8, 12, 16, 64 characters of id>" (free: nothing at that path, not
// even a dangling link, and no index value equal to it), renames a folder of the older layout
// named by the full id in the same root ("<root>/<id>") into it when there is one, and
// records it in the index; when the index cannot be written that folder is renamed back.
// The legacy root is never looked at here. The folder itself is not created.
// Errors: kNoRootForProject, the errors of selected() and project_index(), kNameConflict, and
// the system's texts for the rename and the index write.
common::Result<std::filesystem::path> project_directory(std::string_view id, std::string_view title);

// IPC command and bridge method "project_directory_info": the selected root, or nothing (also
// for a chosen root that is not reachable). Holds the lifecycle lock of `state` while it runs.
common::Result<RootAnswer> project_directory_info(lifecycle::SessionLifecycle& state);

// Shows a folder in the desktop's file manager and reports whether it could be launched.
using FolderOpener = std::function<common::Status(const std::filesystem::path&)>;

// Opens a folder through GIO's default handler for its file URI.
common::Status open_in_file_manager(const std::filesystem::path& folder);

// IPC command "project_directory_open": opens the selected root with `opener`. Fails with kNoRootToOpen when no root was chosen, the errors of selected(), or the
// opener's text. Holds the lifecycle lock of `state` while it runs.
common::Status project_directory_open(
    lifecycle::SessionLifecycle& state, const FolderOpener& opener = open_in_file_manager);

}  // namespace project_paths

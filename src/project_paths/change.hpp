// Changing the projects root: the folder dialog, the refusal while agent sessions are open,
// and the migration into the chosen folder.
//
// The dialog is awaited with no lock held, so an agent session may open while it is open;
// the lifecycle lock is taken afterwards, the sessions are checked again and only then is
// anything copied. No thread waits for the user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include "common/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "project_paths/migration.hpp"
#include "project_paths/records.hpp"

namespace project_paths {

inline constexpr std::string_view kPickTitle = "选择项目保存位置";
inline constexpr std::string_view kSessionsOpen = "请先关闭所有代码项目，再更改项目根目录";

// A native folder dialog with the given title, awaited: the chosen folder's path in the file
// system's bytes, nothing when the user cancelled, or the dialog's error text. It must not
// hold a thread of the runtime or of the blocking pool while the user decides.
using FolderDialog =
    std::function<boost::asio::awaitable<common::Result<std::optional<std::string>>>(
        std::string title)>;

// The folder the user picks in `dialog` titled kPickTitle; nothing when cancelled.
boost::asio::awaitable<common::Result<std::optional<std::filesystem::path>>> pick(
    FolderDialog dialog);

// Fails with kSessionsOpen while an agent session is open. Takes the lifecycle lock of
// `state` for the test only. Blocking.
common::Status check_no_sessions(lifecycle::SessionLifecycle& state);

// The root change after the dialog, holding the lifecycle lock of `state` throughout: refuses
// with kSessionsOpen while a session is open, makes `chosen` canonical (the new root), takes
// the old root (the configured directory, even one that is gone; with no "projects.json" the
// legacy root when it is a folder; else none) and runs migrate() with default false. Answers
// the new root. Errors: those of configured(), config(), migrate() and the
// system's text. Blocking.
common::Result<RootAnswer> change_root(lifecycle::SessionLifecycle& state,
                                       const std::filesystem::path& chosen,
                                       const MigrationHooks& hooks = {});

// IPC command and bridge method "project_directory_change": check_no_sessions() (no dialog
// when it fails), pick(), then change_root(), the blocking steps on the blocking pool.
// Answers nothing when the dialog was cancelled (nothing is written), else change_root()'s
// answer. `state` is kept alive until the answer. Any coroutine of the runtime.
boost::asio::awaitable<common::Result<std::optional<RootAnswer>>> project_directory_change(
    std::shared_ptr<lifecycle::SessionLifecycle> state, FolderDialog dialog);

}  // namespace project_paths

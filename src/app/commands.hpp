// The IPC command table: the sixteen commands of the page, how each is run (inline on the
// main thread or as a task of the asynchronous runtime) and its body.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "common/command_table.hpp"
#include "desktop/ipc.hpp"
#include "local_environment/command.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "project_paths/change.hpp"
#include "updates/updates.hpp"

namespace app {

// How a command runs; exactly one is set. The command's reader takes its arguments into a
// typed request first, and a reader's error rejects the call.
struct Command {
  // Inline commands run to completion on the main thread, inside the invoke handler.
  void (*run_inline)(App&, desktop::ipc::Invocation&) = nullptr;
  // Task commands are moved, arguments unread, into a task of the runtime, which reads them.
  boost::asio::awaitable<void> (*run_task)(App&, desktop::ipc::Invocation) = nullptr;
};

using CommandSpec = common::commands::Entry<Command>;

// The table, in the order of the command names' bytes.
std::span<const CommandSpec> command_table();

// The invoke handler: takes the call when its command is one of the table's (exact,
// case-sensitive) and answers it; returns false otherwise. Main thread.
bool dispatch(App& app, desktop::ipc::Invocation& call);

// The native file dialogs of the storage commands and of the projects root.
inline constexpr std::string_view kBackupDialogTitle = "备份聊天数据库";
inline constexpr std::string_view kBackupSuggestedName = "quorvane-backup.sqlite3";
inline constexpr std::string_view kStorageFolderDialogTitle = "选择聊天数据保存目录";
// The answer of a dialog command when the application has no file dialogs (no display).
inline constexpr std::string_view kNoFileDialogs = "当前环境无法显示文件对话框";

// Bodies of storage_backup_path (save dialog under the suggested name) and
// storage_pick_directory (folder dialog): the chosen path as text (invalid UTF-8 replaced by
// U+FFFD), null when the user cancelled. The dialog is awaited on the main thread; no thread
// waits for the user.
boost::asio::awaitable<common::Result<boost::json::value>> storage_backup_path(App& app);
boost::asio::awaitable<common::Result<boost::json::value>> storage_pick_directory(App& app);

// The application's folder dialog (App::file_chooser), answering the path's bytes; fails
// with kNoFileDialogs when there is none. `app` must outlive every call.
project_paths::FolderDialog folder_dialog(App& app);

// Bodies of the IPC commands project_directory_info, project_directory_change and
// project_directory_open (the bridge's methods of those names reach project_paths' port). The file work runs on the blocking pool; the state is held until
// it ends. project_directory_change asks for the new root with `dialog` (an empty one fails
// with kNoFileDialogs).
boost::asio::awaitable<common::Result<boost::json::value>> project_directory_info(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state);
boost::asio::awaitable<common::Result<boost::json::value>> project_directory_change(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state,
    project_paths::FolderDialog dialog);
boost::asio::awaitable<common::Result<boost::json::value>> project_directory_open(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state);

// The body of local_environment (IPC, and the bridge's "local_environment_open" with the
// action "open"). The main window is shown and its script evaluated on the main thread; "open"
// reports a script that failed, and fails with kLoopEnded once the event loop has ended.
// "pick" awaits the open-file dialog of app.file_chooser; installer jobs use the endpoints of
// installer_options().
boost::asio::awaitable<common::Result<boost::json::value>> environment_command(
    App& app, local_environment::Request request);

// The body of capture_frame: capture::capture_frame on the blocking pool; the JPEG bytes.
boost::asio::awaitable<common::Result<std::string>> capture_frame(std::string source,
                                                                 std::uint32_t width);

// An installer whose path cannot be given to the page as text.
inline constexpr std::string_view kPathNotText = "安装包路径不是有效的 UTF-8 文本";

// The installer download of download_update and "downloadAPP": updates::download of
// `installer` with app.updates on the blocking pool, stopped once the event loop has ended; the canonical path is recorded in DesktopState::installers and answered as
// text. A poisoned installers lock fails the call and leaves the file unrecorded; so does a
// path that is not valid UTF-8 (kPathNotText).
boost::asio::awaitable<common::Result<boost::json::value>> download_installer(
    App& app, updates::Installer installer, updates::ProgressSink progress);

// The body of desktop_call: runs operation `name` with `data` for the window labelled
// `window` (the caller's). Window work runs on the main thread through the awaitable hop; the
// device description and identifier are read on the blocking pool.
boost::asio::awaitable<common::Result<boost::json::value>> desktop_call(
    App& app, std::string window, std::string name, boost::json::value data);

}  // namespace app

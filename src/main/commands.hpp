// The IPC command table: the sixteen commands of the page, how each is run (inline on the
// main thread or as a task of the asynchronous runtime) and its body.
//
// The commands of features this version does not offer (screen capture, installer download,
// MCP tool discovery, the storage dialogs) answer "<feature>尚未接入".
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/ipc.hpp"
#include "local_environment/command.hpp"
#include "main/app.hpp"
#include "node_runtime/sessions/runtime_state.hpp"

namespace app {

struct CommandSpec {
  std::string_view name;
  // Inline commands run to completion on the main thread, inside the invoke handler.
  std::function<void(App&, desktop::ipc::Invocation&)> run_inline;
  // Task commands are moved, arguments unread, into a task of the runtime.
  std::function<boost::asio::awaitable<void>(App&, desktop::ipc::Invocation)> run_task;
};

// The table, in the order of the command names' bytes.
const std::vector<CommandSpec>& command_table();

// The invoke handler: takes the call when its command is one of the table's (exact,
// case-sensitive) and answers it; returns false otherwise. Main thread.
bool dispatch(App& app, desktop::ipc::Invocation& call);

// The answer of project_directory_change (IPC and bridge): this version has no folder picker.
inline constexpr std::string_view kProjectChangeUnavailable = "更改项目目录尚未接入";

// Bodies of project_directory_info, project_directory_change and project_directory_open,
// shared with the bridge. The file work runs on the blocking pool; the state is held until
// it ends.
boost::asio::awaitable<common::Result<boost::json::value>> project_directory_info(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state);
boost::asio::awaitable<common::Result<boost::json::value>> project_directory_change();
boost::asio::awaitable<common::Result<boost::json::value>> project_directory_open(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state);

// The body of local_environment (IPC, and the bridge's "local_environment_open" with the
// action "open"), run on the blocking pool. The main window is shown and its script evaluated
// on the main thread; once the event loop has ended, "open" does nothing and answers true.
boost::asio::awaitable<common::Result<boost::json::value>> environment_command(
    App& app, local_environment::Request request);

// The body of desktop_call: runs operation `name` with `data` for the window labelled
// `window` (the caller's). Window work runs on the main thread through the awaitable hop; the
// device description and identifier are read on the blocking pool.
boost::asio::awaitable<common::Result<boost::json::value>> desktop_call(
    App& app, std::string window, std::string name, boost::json::value data);

}  // namespace app

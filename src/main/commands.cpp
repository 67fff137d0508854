/*
 * Maps the page's command names to handlers and holds the bodies that several of them share.
 * dispatch() finds the entry for a call and either runs it on the calling thread or moves the call
 * into a coroutine on the global runtime. The handler reads its arguments, awaits a body and
 * settles the call by resolving, answering or rejecting it. Capture, download and project
 * directory reading go to the blocking pool, where a thrown std::exception becomes an error
 * result, while file dialogs are awaited through the application's chooser. The storage handlers
 * that work on the storage state share ownership of it and reject the call while it does not
 * exist.
 */
#include "main/commands.hpp"

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include "bridge/state.hpp"
#include "capture/capture.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "desktop/file_dialogs.hpp"
#include "main/desktop_state.hpp"
#include "mcp/config.hpp"
#include "mcp/run.hpp"
#include "paths/directory_access.hpp"
#include "project_paths/project_paths.hpp"
#include "storage/commands.hpp"
#include "storage/exit.hpp"
#include "storage/state.hpp"
#include "updates/updates.hpp"

namespace app {

namespace asio = boost::asio;
using desktop::ipc::Invocation;

namespace {

// Reads every argument in table order; the first error rejects the call.
#define QVX_ARG(var, expr)            \
  auto var = (expr);                  \
  if (!var) {                         \
    call.reject(var.error());         \
    co_return;                        \
  }

constexpr std::string_view kStorageNotStarted = "聊天存储尚未启动";

// The managed storage state, shared; null before the setup hook started it.
std::shared_ptr<storage::StorageState> storage_state(App& app) {
  // The shared pointer keeps the state alive while a handler that holds it is suspended in
  // co_await.
  auto* state = app.states.try_get<storage::StorageState>();
  return state == nullptr ? nullptr : state->shared_from_this();
}

// Each entry fills exactly one of run_inline and run_task and leaves the other null; dispatch()
// picks the path by testing run_inline. The static is built on the first call and then stays, so
// references to its entries remain valid.
const std::vector<CommandSpec>& build_table() {
  static const std::vector<CommandSpec> table = {
      {"bridge_info",
       [](App& app, Invocation& call) {
         auto retry = call.optional<bool>("retry");
         if (!retry) return call.reject(retry.error());
         auto& state = app.states.get<bridge::BridgeState>();
         // An absent `retry` counts as false. The status of the retry is dropped because the
         // answer is read from the state afterwards and shows the outcome in `started` and
         // `lastError`.
         if (retry->value_or(false)) (void)bridge::retry(state);
         call.resolve(bridge::bridge_info(state));
       },
       nullptr},
      {"capture_frame", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(source, call.get<std::string>("source"));
         QVX_ARG(width, call.get<std::uint32_t>("width"));
         auto frame = co_await capture_frame(std::move(*source), *width);
         if (!frame) {
           call.reject(frame.error());
           co_return;
         }
         call.resolve_raw(std::move(*frame));
       }},
      {"desktop_call", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(name, call.get<std::string>("name"));
         QVX_ARG(data, call.get<boost::json::value>("data"));
         call.answer(co_await desktop_call(app, call.window_label(), std::move(*name),
                                           std::move(*data)));
       }},
      {"directory_access_respond",
       [](App& app, Invocation& call) {
         // The caller's label goes to respond() together with the id, so the page cannot name
         // another window in its arguments.
         const std::string window = call.window_label();
         auto id = call.get<std::string>("id");
         if (!id) return call.reject(id.error());
         auto allowed = call.get<bool>("allowed");
         if (!allowed) return call.reject(allowed.error());
         auto done = app.states.get<directory_access::DirectoryAccessState>().respond(window, *id, *allowed);
         if (!done) return call.reject(done.error());
         call.resolve(nullptr);
       },
       nullptr},
      {"download_update", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(url, call.get<std::string>("url"));
         QVX_ARG(filename, call.get<std::string>("filename"));
         QVX_ARG(progress, call.channel("onProgress"));
         const boost::json::value args(
             boost::json::object{{"url", std::move(*url)}, {"filename", std::move(*filename)}});
         const desktop::ipc::Channel channel = *progress;
         // The sink owns a copy of the channel, as it is handed on to work on the blocking pool
         // while this coroutine is suspended. The result of a send is dropped, so a record that
         // cannot be delivered does not stop the download.
         updates::ProgressSink sink = [channel](const updates::DownloadProgress& record) {
           (void)channel.send_record(record.record());
         };
         auto path = co_await download_installer(app, args, std::move(sink));
         // Closed before the call is settled, after a failure as well as a success, so no progress
         // record follows the answer.
         channel.close();
         if (!path) {
           call.reject(path.error());
           co_return;
         }
         call.resolve(std::move(*path));
       }},
      {"local_environment", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(action, call.get<std::string>("action"));
         QVX_ARG(kind, call.optional<std::string>("kind"));
         QVX_ARG(path, call.optional<std::string>("path"));
         QVX_ARG(source, call.optional<boost::json::value>("source"));
         QVX_ARG(packages, call.optional<std::vector<std::string>>("packages"));
         QVX_ARG(locale, call.optional<std::string>("locale"));
         // Only `action` has to be present. Each `*` below unwraps the Result of reading an
         // argument; for the others what remains is an optional, empty when the page left the
         // argument out.
         local_environment::Request request{.action = std::move(*action),
                                            .kind = std::move(*kind),
                                            .path = std::move(*path),
                                            .source = std::move(*source),
                                            .packages = std::move(*packages),
                                            .locale = std::move(*locale)};
         call.answer(co_await environment_command(app, std::move(request)));
       }},
      {"mcp_discover_tools", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(value, call.get<boost::json::value>("config"));
         // The argument is taken as plain JSON and checked here, so a malformed configuration is
         // reported through argument_error() as a fault of "config".
         auto config = mcp::read_local_config(*value);
         if (!config) {
           call.reject(call.argument_error("config", config.error()));
           co_return;
         }
         call.answer(
             co_await mcp::mcp_discover_tools(mcp::default_application(), std::move(*config)));
       }},
      {"project_directory_change", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         call.answer(co_await project_directory_change(app.runtime_state, folder_dialog(app)));
       }},
      {"project_directory_info", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         call.answer(co_await project_directory_info(app.runtime_state));
       }},
      {"project_directory_open", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         call.answer(co_await project_directory_open(app.runtime_state));
       }},
      {"storage_backup_path", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         call.answer(co_await storage_backup_path(app));
       }},
      {"storage_batch", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         auto state = storage_state(app);
         // Checked before the arguments are read, so a call that comes too early gets this error
         // even when its `operations` are malformed.
         if (!state) {
           call.reject(kStorageNotStarted);
           co_return;
         }
         QVX_ARG(operations, call.get<std::vector<boost::json::value>>("operations"));
         // storage_batch() takes one object of the form {"operations": [...]}. The move iterators
         // move each element out of the vector, which spares a deep copy of large batches; `args`
         // lives in the coroutine frame and so outlasts the await.
         const boost::json::value args(boost::json::object{
             {"operations", boost::json::array(std::make_move_iterator(operations->begin()),
                                               std::make_move_iterator(operations->end()))}});
         auto replies = co_await storage::storage_batch(*state, args);
         if (!replies) {
           call.reject(replies.error());
           co_return;
         }
         call.resolve_json_text(std::move(*replies));
       }},
      {"storage_batch_raw", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         auto state = storage_state(app);
         if (!state) {
           call.reject(kStorageNotStarted);
           co_return;
         }
         // Asked before take_body() takes the body out of the call. The flag travels with the body
         // and tells storage_batch_raw() that it did not arrive as raw bytes.
         const bool json = !call.raw();
         storage::RequestBody body{call.take_body(), json};
         auto replies = co_await storage::storage_batch_raw(*state, std::move(body));
         if (!replies) {
           call.reject(replies.error());
           co_return;
         }
         call.resolve_raw(std::move(*replies));
       }},
      {"storage_cancel_exit", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         auto state = storage_state(app);
         if (!state) {
           call.reject(kStorageNotStarted);
           co_return;
         }
         QVX_ARG(message, call.optional<std::string>("message"));
         // The value is wrapped twice: `*generation` below removes the Result and passes on a
         // std::optional, which is empty when the page sent no generation.
         QVX_ARG(generation, call.optional<std::uint64_t>("generation"));
         // Takes the shared pointer itself and gives back nothing to check, so the call resolves
         // with null whatever happened; storage_finish_exit() does return a status, and its
         // handler checks it.
         co_await storage::storage_cancel_exit(state, app.exit_host, std::move(*message), *generation);
         call.resolve(nullptr);
       }},
      {"storage_finish_exit", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         auto state = storage_state(app);
         if (!state) {
           call.reject(kStorageNotStarted);
           co_return;
         }
         QVX_ARG(generation, call.optional<std::uint64_t>("generation"));
         common::Status finished = co_await storage::storage_finish_exit(state, app.exit_host, *generation);
         if (!finished) {
           call.reject(finished.error());
           co_return;
         }
         call.resolve(nullptr);
       }},
      {"storage_pick_directory", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         call.answer(co_await storage_pick_directory(app));
       }},
  };
  return table;
}

#undef QVX_ARG

// Runs `work` (returning Result<value>) on the blocking pool; an exception it throws becomes
// the error.
template <class F>
asio::awaitable<common::Result<boost::json::value>> on_blocking_pool(F work) {
  // The await has to be inside the try. Handlers are spawned with asio::detached, which discards
  // exceptions, so one that escaped here would end the handler before it settled the call.
  try {
    common::Result<boost::json::value> result = co_await runtime::blocking(std::move(work));
    co_return result;
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }
}

// The environment manager's plain open-file dialog.
asio::awaitable<local_environment::PickedFile> pick_file(App& app) {
  auto* chooser = app.file_chooser();
  if (chooser == nullptr) co_return common::fail(std::string(local_environment::kNoFileDialog));
  co_return co_await desktop::open_file(*chooser, "");
}

// Shows `dialog` and answers the chosen path as text, or null.
asio::awaitable<common::Result<boost::json::value>> path_dialog(App& app,
                                                                desktop::FileDialog dialog) {
  auto* chooser = app.file_chooser();
  if (chooser == nullptr) co_return common::fail(std::string(kNoFileDialogs));
  desktop::ChosenPath chosen = co_await desktop::show_file_dialog(*chooser, std::move(dialog));
  if (!chosen) co_return common::fail(std::move(chosen.error()));
  // Two layers are told apart: a failed result was answered as an error above, while a successful
  // one without a path becomes JSON null, so choosing nothing is not a failure.
  if (!chosen->has_value()) co_return boost::json::value(nullptr);
  co_return boost::json::value(std::move(**chosen));
}

// Wrapped by folder_dialog() as a callback. It keeps an empty choice as an empty optional, where
// path_dialog() turns it into JSON null.
asio::awaitable<common::Result<std::optional<std::string>>> folder_path(App& app,
                                                                        std::string title) {
  auto* chooser = app.file_chooser();
  if (chooser == nullptr) co_return common::fail(std::string(kNoFileDialogs));
  desktop::FileDialog dialog;
  dialog.kind = desktop::FileDialogKind::pick_folder;
  dialog.title = std::move(title);
  desktop::FileChoice chosen = co_await desktop::choose_path(*chooser, std::move(dialog));
  co_return chosen;
}

}  // namespace

asio::awaitable<common::Result<std::string>> capture_frame(std::string source,
                                                          std::uint32_t width) {
  // `source` is a by-value parameter and so lives in the coroutine frame, which stays in place
  // while the work is awaited; the lambda can therefore refer to it. With a reference parameter
  // the caller's string could be gone by then.
  auto work = [&source, width] { return capture::capture_frame(source, width); };
  try {
    common::Result<std::string> frame = co_await runtime::blocking(std::move(work));
    co_return frame;
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }
}

asio::awaitable<common::Result<boost::json::value>> download_installer(
    App& app, boost::json::value args, updates::ProgressSink progress) {
  // A copy, so that setting `cancel` affects this download alone and leaves app.updates as it was.
  updates::Options options = app.updates;
  // main() raises this flag when the event loop ends. A download still running then can see it,
  // which matters because stopping the runtime waits for the blocking pool.
  options.cancel = &app.loop_ended;
  auto work = [&args, &options, &progress] { return updates::download(args, options, progress); };
  // Starts as a failure with an empty text only to have a value before the try. The assignment
  // replaces it, and a caught exception returns from the catch block, so the empty text does not
  // reach the caller.
  common::Result<std::filesystem::path> path = common::fail(std::string());
  try {
    path = co_await runtime::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }
  if (!path) co_return common::fail(std::move(path.error()));
  // The path is answered as a JSON string, which has to be UTF-8, whereas a Linux file name may
  // hold almost any bytes.
  if (!common::utf8::valid(path->native())) co_return common::fail(std::string(kPathNotText));
  {
    // lock() can fail, so it gives a Result around the guard. The braces release the lock before
    // the answer is built, and the path is recorded before the page learns of it.
    auto installers = app.states.get<DesktopState>().installers.lock();
    if (!installers) co_return common::fail(installers.error());
    (*installers)->insert(*path);
  }
  co_return boost::json::value(path->string());
}

asio::awaitable<common::Result<boost::json::value>> project_directory_info(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state) {
  // The raw pointer is enough for the lambda because `state`, a by-value parameter in this
  // coroutine's frame, keeps the object alive until the awaited work is done. Taking `state` by
  // reference would lose that.
  auto* runtime_state = state.get();
  auto work = [runtime_state] { return project_paths::project_directory_info(*runtime_state); };
  co_return co_await on_blocking_pool(std::move(work));
}

asio::awaitable<common::Result<boost::json::value>> project_directory_change(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state,
    project_paths::FolderDialog dialog) {
  // An empty callback means there is no way to ask for a folder, so the call fails before
  // project_paths is entered.
  if (!dialog) co_return common::fail(std::string(kNoFileDialogs));
  auto changed =
      co_await project_paths::project_directory_change(std::move(state), std::move(dialog));
  co_return changed;
}

asio::awaitable<common::Result<boost::json::value>> storage_backup_path(App& app) {
  desktop::FileDialog dialog;
  // This only asks for a destination and writes nothing; the page gets the chosen path, or null,
  // and has to start the backup itself.
  dialog.kind = desktop::FileDialogKind::save_file;
  dialog.title = kBackupDialogTitle;
  dialog.suggested_name = kBackupSuggestedName;
  auto chosen = co_await path_dialog(app, std::move(dialog));
  co_return chosen;
}

asio::awaitable<common::Result<boost::json::value>> storage_pick_directory(App& app) {
  desktop::FileDialog dialog;
  // As with the backup path, the choice is only reported to the page; no storage setting changes
  // here.
  dialog.kind = desktop::FileDialogKind::pick_folder;
  dialog.title = kStorageFolderDialogTitle;
  auto chosen = co_await path_dialog(app, std::move(dialog));
  co_return chosen;
}

project_paths::FolderDialog folder_dialog(App& app) {
  // The lambda is not a coroutine itself: it passes the application and the title to folder_path()
  // as parameters, so the coroutine does not depend on the closure. It does depend on App, which
  // must outlive it.
  return [shared = &app](std::string title) { return folder_path(*shared, std::move(title)); };
}

asio::awaitable<common::Result<boost::json::value>> project_directory_open(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state) {
  auto* runtime_state = state.get();
  // The raw pointer relies on `state` staying in this frame, as in project_directory_info().
  auto work = [runtime_state] { return project_paths::project_directory_open(*runtime_state); };
  co_return co_await on_blocking_pool(std::move(work));
}

asio::awaitable<common::Result<boost::json::value>> environment_command(App& app,
                                                                        local_environment::Request request) {
  auto* state = &app.states.get<local_environment::EnvironmentState>();
  auto* shared = &app;
  // The host carries what the environment code needs from the application: showing the main window
  // with a script, picking a file, and the installer options. The callbacks hold a plain pointer
  // to App, so main() stops the runtime before App is destroyed.
  local_environment::Host host;
  host.open_main = [shared](std::string_view script) -> common::Status {
    return shared->show_main_and_evaluate(std::string(script));
  };
  host.pick_file = [shared] { return pick_file(*shared); };
  host.installer = local_environment::installer_options();
  // An empty setting keeps whatever installer_options() chose.
  if (!app.installer_ca_file.empty()) host.installer.ca_file = app.installer_ca_file;
  co_return co_await local_environment::local_environment(*state, std::move(host), std::move(request));
}

const std::vector<CommandSpec>& command_table() { return build_table(); }

bool dispatch(App& app, Invocation& call) {
  // May view text held by `call`, so it must not be read after the call has been moved into a
  // task; returning right after the spawn keeps to that.
  const std::string_view name = call.command();
  for (const auto& spec : command_table()) {
    if (spec.name.size() != name.size() || spec.name != name) continue;
    if (spec.run_inline) {
      spec.run_inline(app, call);
    } else {
      // The task owns the call from here on but holds App by reference. dispatch() returns true
      // without waiting, so true means that the call was taken, not that it has been answered.
      asio::co_spawn(runtime::global().executor(), spec.run_task(app, std::move(call)), asio::detached);
    }
    return true;
  }
  // The call has been neither moved nor settled at this point, so the caller can still answer it.
  return false;
}

}  // namespace app

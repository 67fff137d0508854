/*
 * Answers the commands a window's page invokes. dispatch() finds the command's entry by name and
 * either runs it at once on the calling thread or spawns it as a coroutine on the shared runtime.
 * In both cases a reader first turns the arguments into a typed request, and a handler then does
 * the work and resolves or rejects the call. The functions after the table hold the work behind
 * several handlers: they show native dialogs through the App's chooser or move blocking work to
 * the blocking pool. Tasks keep a plain reference to the App, so it has to outlive them.
 */
#include "app/commands.hpp"

#include <array>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include "app/desktop_state.hpp"
#include "bridge/state.hpp"
#include "capture/capture.hpp"
#include "common/command_table.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "desktop/file_dialogs.hpp"
#include "mcp/config.hpp"
#include "mcp/run.hpp"
#include "paths/directory_access.hpp"
#include "project_paths/project_paths.hpp"
#include "project_paths/wire.hpp"
#include "storage/commands.hpp"
#include "storage/exit.hpp"
#include "storage/state.hpp"
#include "updates/updates.hpp"

namespace app {

namespace asio = boost::asio;
using desktop::ipc::Invocation;

namespace {

constexpr std::string_view kStorageNotStarted = "聊天存储尚未启动";

// The managed storage state, shared; null before the setup hook started it.
std::shared_ptr<storage::StorageState> storage_state(App& app) {
  // shared_from_this() gives the caller a share of the ownership, so a command still awaiting
  // storage keeps the state alive.
  auto* state = app.states.try_get<storage::StorageState>();
  return state == nullptr ? nullptr : state->shared_from_this();
}

// ---- typed requests ---------------------------------------------------------------------
//
// Each command's arguments are read once, in the order given, by its reader; the first error
// rejects the call before the handler runs. The storage commands find the storage state
// first ("聊天存储尚未启动" before any argument error).

struct NoArguments {};

// A call without "retry" counts as false.
struct BridgeInfo {
  bool retry = false;
};

struct CaptureFrame {
  std::string source;
  std::uint32_t width = 0;
};

// `data` stays untyped JSON here and is handed on as it came, together with the name.
struct DesktopCall {
  std::string name;
  boost::json::value data;
};

struct AccessAnswer {
  std::string id;
  bool allowed = false;
};

// `progress` is the page's channel for the download records; the handler closes it once the
// download has ended, before it answers the call.
struct DownloadUpdate {
  updates::Installer installer;
  desktop::ipc::Channel progress;
};

// Owns a share of the storage state next to the batch, since the handler passes the state by
// reference across a suspension.
struct StorageBatch {
  std::shared_ptr<storage::StorageState> state;
  storage::Batch batch;
};

// The batch as an unparsed body, with a flag that tells whether it came as JSON or as raw bytes.
struct StorageBatchRaw {
  std::shared_ptr<storage::StorageState> state;
  storage::RequestBody body;
};

// Both values are optional and an absent one stays absent: a missing generation is passed on as
// such, not as 0.
struct CancelExit {
  std::shared_ptr<storage::StorageState> state;
  std::optional<std::string> message;
  std::optional<std::uint64_t> generation;
};

struct FinishExit {
  std::shared_ptr<storage::StorageState> state;
  std::optional<std::uint64_t> generation;
};

// Cannot fail. It gives commands without arguments the same reader shape as the others, so the
// same templates serve them.
common::Result<NoArguments> read_nothing(App&, Invocation&) {
  return NoArguments{};
}

// The result has two layers: the outer one fails when the argument cannot be read, the inner one
// is empty when it was not given.
common::Result<BridgeInfo> read_bridge_info(App&, Invocation& call) {
  auto retry = call.optional<bool>("retry");
  if (!retry) return common::fail(retry.error());
  return BridgeInfo{.retry = retry->value_or(false)};
}

// The first failing argument decides the error: a call that lacks both "source" and "width" is
// rejected for "source".
common::Result<CaptureFrame> read_capture_frame(App&, Invocation& call) {
  auto source = call.get<std::string>("source");
  if (!source) return common::fail(source.error());
  auto width = call.get<std::uint32_t>("width");
  if (!width) return common::fail(width.error());
  return CaptureFrame{.source = std::move(*source), .width = *width};
}

common::Result<DesktopCall> read_desktop_call(App&, Invocation& call) {
  auto name = call.get<std::string>("name");
  if (!name) return common::fail(name.error());
  auto data = call.get<boost::json::value>("data");
  if (!data) return common::fail(data.error());
  return DesktopCall{.name = std::move(*name), .data = std::move(*data)};
}

common::Result<AccessAnswer> read_access_answer(App&, Invocation& call) {
  auto id = call.get<std::string>("id");
  if (!id) return common::fail(id.error());
  auto allowed = call.get<bool>("allowed");
  if (!allowed) return common::fail(allowed.error());
  return AccessAnswer{.id = std::move(*id), .allowed = *allowed};
}

// The channel is read last, so a bad URL or file name rejects the call before the channel is
// looked at.
common::Result<DownloadUpdate> read_download_update(App&, Invocation& call) {
  auto url = call.get<std::string>("url");
  if (!url) return common::fail(url.error());
  auto filename = call.get<std::string>("filename");
  if (!filename) return common::fail(filename.error());
  auto progress = call.channel("onProgress");
  if (!progress) return common::fail(progress.error());
  return DownloadUpdate{.installer = {.url = std::move(*url), .filename = std::move(*filename)},
                        .progress = std::move(*progress)};
}

// Only "action" is required. The other arguments are read as optional, and an absent one reaches
// the environment manager as an empty optional, so that it can tell "not given" from an empty
// value.
common::Result<local_environment::Request> read_environment(App&, Invocation& call) {
  auto action = call.get<std::string>("action");
  if (!action) return common::fail(action.error());
  auto kind = call.optional<std::string>("kind");
  if (!kind) return common::fail(kind.error());
  auto path = call.optional<std::string>("path");
  if (!path) return common::fail(path.error());
  auto source = call.optional<boost::json::value>("source");
  if (!source) return common::fail(source.error());
  std::optional<local_environment::SourceChoice> choice;
  // The first star opens the result, the second the optional. Without a "source" the choice stays
  // empty and read_source_choice() is not called.
  if (*source) choice = local_environment::read_source_choice(**source);
  auto packages = call.optional<std::vector<std::string>>("packages");
  if (!packages) return common::fail(packages.error());
  auto locale = call.optional<std::string>("locale");
  if (!locale) return common::fail(locale.error());
  return local_environment::Request{.action = std::move(*action),
                                    .kind = std::move(*kind),
                                    .path = std::move(*path),
                                    .source = std::move(choice),
                                    .packages = std::move(*packages),
                                    .locale = std::move(*locale)};
}

// Reads in two stages: the argument as any JSON, then its content as a configuration. An error of
// the second stage goes through argument_error(), which ties it to the argument "config".
common::Result<mcp::LocalConfig> read_mcp_config(App&, Invocation& call) {
  auto value = call.get<boost::json::value>("config");
  if (!value) return common::fail(value.error());
  auto config = mcp::read_local_config(*value);
  if (!config) return common::fail(call.argument_error("config", config.error()));
  return config;
}

// Turns a missing storage state into an error. The storage readers call it before they touch an
// argument, which keeps the order of errors described above.
common::Result<std::shared_ptr<storage::StorageState>> started_storage(App& app) {
  auto state = storage_state(app);
  if (!state) return common::fail(std::string(kStorageNotStarted));
  return state;
}

// The list is taken as plain JSON values and converted by read_batch(), whose answer goes into the
// request as it is; the rejections made here are for the storage state and for the "operations"
// argument itself.
common::Result<StorageBatch> read_storage_batch(App& app, Invocation& call) {
  auto state = started_storage(app);
  if (!state) return common::fail(state.error());
  auto operations = call.get<std::vector<boost::json::value>>("operations");
  if (!operations) return common::fail(operations.error());
  return StorageBatch{.state = std::move(*state), .batch = storage::read_batch(*operations)};
}

common::Result<StorageBatchRaw> read_storage_batch_raw(App& app, Invocation& call) {
  auto state = started_storage(app);
  if (!state) return common::fail(state.error());
  // Asked while the body is still in the call, because take_body() on the next line takes it out.
  const bool json = !call.raw();
  return StorageBatchRaw{.state = std::move(*state), .body = {call.take_body(), json}};
}

common::Result<CancelExit> read_cancel_exit(App& app, Invocation& call) {
  auto state = started_storage(app);
  if (!state) return common::fail(state.error());
  auto message = call.optional<std::string>("message");
  if (!message) return common::fail(message.error());
  auto generation = call.optional<std::uint64_t>("generation");
  if (!generation) return common::fail(generation.error());
  return CancelExit{.state = std::move(*state), .message = std::move(*message), .generation = *generation};
}

// Like the reader for cancelling, it passes the generation on without judging it; the storage
// module gets the value together with the state.
common::Result<FinishExit> read_finish_exit(App& app, Invocation& call) {
  auto state = started_storage(app);
  if (!state) return common::fail(state.error());
  auto generation = call.optional<std::uint64_t>("generation");
  if (!generation) return common::fail(generation.error());
  return FinishExit{.state = std::move(*state), .generation = *generation};
}

// ---- handlers ---------------------------------------------------------------------------

void bridge_info(App& app, Invocation& call, BridgeInfo request) {
  auto& state = app.states.get<bridge::BridgeState>();
  // The outcome is dropped on purpose of the call's shape: the info read on the next line, after
  // the retry, is what the page gets.
  if (request.retry) (void)bridge::retry(state);
  call.resolve(bridge::bridge_info(state));
}

// The window's label goes along with the answer, so the access state knows which window gave it as
// well as which request it is for. Success is answered with null.
void directory_access_respond(App& app, Invocation& call, AccessAnswer request) {
  auto done = app.states.get<paths::directory_access::DirectoryAccessState>().respond(
      call.window_label(), request.id, request.allowed);
  if (!done) return call.reject(done.error());
  call.resolve(nullptr);
}

// The call and the request are taken by value, as in the other task handlers: dispatch() has
// returned by the time the coroutine resumes, so they must live in its own frame. The frame's
// bytes are answered raw, not as JSON.
asio::awaitable<void> run_capture_frame(App&, Invocation call, CaptureFrame request) {
  auto frame = co_await capture_frame(std::move(request.source), request.width);
  if (!frame) {
    call.reject(frame.error());
    co_return;
  }
  call.resolve_raw(std::move(*frame));
}

// The label is read before the suspension, and answer() receives the whole result, so success and
// failure need no branch here.
asio::awaitable<void> run_desktop_call(App& app, Invocation call, DesktopCall request) {
  call.answer(co_await desktop_call(app, call.window_label(), std::move(request.name), std::move(request.data)));
}

asio::awaitable<void> download_update(App& app, Invocation call, DownloadUpdate request) {
  const desktop::ipc::Channel channel = request.progress;
  // The sink holds its own copy of the channel, because the download calls it from outside this
  // coroutine. A record that cannot be sent is ignored, so lost progress does not fail the
  // download.
  updates::ProgressSink sink = [channel](const updates::DownloadProgress& record) {
    (void)channel.send_record(record.record());
  };
  auto path = co_await download_installer(app, std::move(request.installer), std::move(sink));
  // Closed before the result is looked at, so the channel ends on failure as well as on success,
  // and before the call is answered.
  channel.close();
  if (!path) {
    call.reject(path.error());
    co_return;
  }
  call.resolve(std::move(*path));
}

asio::awaitable<void> run_environment(App& app, Invocation call, local_environment::Request request) {
  call.answer(co_await environment_command(app, std::move(request)));
}

asio::awaitable<void> discover_tools(App&, Invocation call, mcp::LocalConfig config) {
  call.answer(co_await mcp::mcp_discover_tools(mcp::default_application(), std::move(config)));
}

// The dialog function is built anew for each call; the chooser behind it is looked up when the
// dialog is shown.
asio::awaitable<void> change_project_directory(App& app, Invocation call, NoArguments) {
  call.answer(co_await project_directory_change(app.runtime_state, folder_dialog(app)));
}

asio::awaitable<void> project_directory_information(App& app, Invocation call, NoArguments) {
  call.answer(co_await project_directory_info(app.runtime_state));
}

asio::awaitable<void> open_project_directory(App& app, Invocation call, NoArguments) {
  call.answer(co_await project_directory_open(app.runtime_state));
}

asio::awaitable<void> backup_path(App& app, Invocation call, NoArguments) {
  call.answer(co_await storage_backup_path(app));
}

asio::awaitable<void> pick_directory(App& app, Invocation call, NoArguments) {
  call.answer(co_await storage_pick_directory(app));
}

// The state is passed by reference, and `request` in this coroutine's frame keeps it alive until
// the replies are there. They come back as finished JSON text and are passed on without being
// parsed again.
asio::awaitable<void> batch(App&, Invocation call, StorageBatch request) {
  auto replies = co_await storage::storage_batch(*request.state, std::move(request.batch));
  if (!replies) {
    call.reject(replies.error());
    co_return;
  }
  call.resolve_json_text(std::move(*replies));
}

// The raw counterpart of batch(): the body goes to storage unparsed and the replies return as raw
// bytes. Errors still take the ordinary reject path.
asio::awaitable<void> batch_raw(App&, Invocation call, StorageBatchRaw request) {
  auto replies = co_await storage::storage_batch_raw(*request.state, std::move(request.body));
  if (!replies) {
    call.reject(replies.error());
    co_return;
  }
  call.resolve_raw(std::move(*replies));
}

// Cancelling reports no failure, so once the arguments are read the call is answered with null.
asio::awaitable<void> cancel_exit(App& app, Invocation call, CancelExit request) {
  co_await storage::storage_cancel_exit(request.state, app.exit_host, std::move(request.message),
                                        request.generation);
  call.resolve(nullptr);
}

// Unlike cancelling, finishing can fail, and the page is then told the error instead of null.
asio::awaitable<void> finish_exit(App& app, Invocation call, FinishExit request) {
  common::Status finished = co_await storage::storage_finish_exit(request.state, app.exit_host, request.generation);
  if (!finished) {
    call.reject(finished.error());
    co_return;
  }
  call.resolve(nullptr);
}

// ---- the table --------------------------------------------------------------------------

// An entry's erased steps: read the request, reject a failure, hand the request over.
template <auto Read, auto Handle>
void run_inline(App& app, Invocation& call) {
  // Reader and handler are template arguments, so each pair yields an ordinary function whose
  // address fits the table, with no captured state. A rejected request ends here and the handler
  // never sees it.
  auto request = Read(app, call);
  if (!request) return call.reject(request.error());
  Handle(app, call, std::move(*request));
}

// Does the same as run_inline(), but inside the coroutine, so the arguments are read on the
// runtime and not on the thread that called dispatch(). The call is moved into the handler only
// after the reader is done with it.
template <auto Read, auto Handle>
asio::awaitable<void> run_task(App& app, Invocation call) {
  auto request = Read(app, call);
  if (!request) {
    call.reject(request.error());
    co_return;
  }
  co_await Handle(app, std::move(call), std::move(*request));
}

// For short handlers that do not suspend. Sets only `run_inline`; dispatch() tells the two kinds
// of entry apart by which pointer is set.
template <auto Read, auto Handle>
constexpr Command on_main() {
  return {.run_inline = run_inline<Read, Handle>};
}

// For handlers that await dialogs, storage or blocking work. Sets only `run_task`.
template <auto Read, auto Handle>
constexpr Command as_task() {
  return {.run_task = run_task<Read, Handle>};
}

// Sorted by name. The access table admits exactly these names (the "__app-acl__" manifest of
// context/manifests.cpp); the shell suite compares the two sets.
// clang-format off
constexpr common::commands::Table kCommands{std::array{
    CommandSpec{"bridge_info",              on_main<read_bridge_info, bridge_info>()},
    CommandSpec{"capture_frame",            as_task<read_capture_frame, run_capture_frame>()},
    CommandSpec{"desktop_call",             as_task<read_desktop_call, run_desktop_call>()},
    CommandSpec{"directory_access_respond", on_main<read_access_answer, directory_access_respond>()},
    CommandSpec{"download_update",          as_task<read_download_update, download_update>()},
    CommandSpec{"local_environment",        as_task<read_environment, run_environment>()},
    CommandSpec{"mcp_discover_tools",       as_task<read_mcp_config, discover_tools>()},
    CommandSpec{"project_directory_change", as_task<read_nothing, change_project_directory>()},
    CommandSpec{"project_directory_info",   as_task<read_nothing, project_directory_information>()},
    CommandSpec{"project_directory_open",   as_task<read_nothing, open_project_directory>()},
    CommandSpec{"storage_backup_path",      as_task<read_nothing, backup_path>()},
    CommandSpec{"storage_batch",            as_task<read_storage_batch, batch>()},
    CommandSpec{"storage_batch_raw",        as_task<read_storage_batch_raw, batch_raw>()},
    CommandSpec{"storage_cancel_exit",      as_task<read_cancel_exit, cancel_exit>()},
    CommandSpec{"storage_finish_exit",      as_task<read_finish_exit, finish_exit>()},
    CommandSpec{"storage_pick_directory",   as_task<read_nothing, pick_directory>()},
}, Command{}};
// clang-format on

// The environment manager's plain open-file dialog.
asio::awaitable<local_environment::PickedFile> pick_file(App& app) {
  // Looked up at the time of use. Without a chooser the pick fails with the environment manager's
  // own text rather than with kNoFileDialogs.
  auto* chooser = app.file_chooser();
  if (chooser == nullptr) co_return common::fail(std::string(local_environment::kNoFileDialog));
  co_return co_await desktop::open_file(*chooser, "");
}

// Shows `dialog` and answers the chosen path as text, or null.
asio::awaitable<common::Result<boost::json::value>> path_dialog(App& app,
                                                                desktop::FileDialog dialog) {
  // There are three outcomes: no chooser or a failed dialog is an error, a dialog closed without a
  // choice is JSON null, and a chosen path is a JSON string. The page can thus tell a cancel from
  // a failure.
  auto* chooser = app.file_chooser();
  if (chooser == nullptr) co_return common::fail(std::string(kNoFileDialogs));
  desktop::ChosenPath chosen = co_await desktop::show_file_dialog(*chooser, std::move(dialog));
  if (!chosen) co_return common::fail(std::move(chosen.error()));
  if (!chosen->has_value()) co_return boost::json::value(nullptr);
  co_return boost::json::value(std::move(**chosen));
}

// Shaped to serve as a project_paths::FolderDialog: a cancelled dialog stays an empty optional,
// where path_dialog() would answer JSON null.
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

// The worker borrows `source` from this coroutine's frame. That holds because the coroutine stays
// suspended until the blocking work has ended; `width` is simply copied.
asio::awaitable<common::Result<std::string>> capture_frame(std::string source,
                                                          std::uint32_t width) {
  auto work = [&source, width] { return capture::capture_frame(source, width); };
  co_return co_await common::runtime::blocking_result(std::move(work));
}

// Downloads on the blocking pool, records the file in the desktop state's `installers`, and
// answers its path. A failed download, or a path that cannot be sent as text, returns before the
// recording, so `installers` gains finished downloads only.
asio::awaitable<common::Result<boost::json::value>> download_installer(
    App& app, updates::Installer installer, updates::ProgressSink progress) {
  // Works on a copy, so the cancel flag is not written into the App's shared options. The flag is
  // `loop_ended` itself: once the event loop ends, the running download sees it.
  updates::Options options = app.updates;
  options.cancel = &app.loop_ended;
  auto work = [&installer, &options, &progress] { return updates::download(installer, options, progress); };
  common::Result<std::filesystem::path> path =
      co_await common::runtime::blocking_result(std::move(work));
  if (!path) co_return common::fail(std::move(path.error()));
  // The path is answered as a JSON string, which must be valid UTF-8, while a file name on Linux
  // may hold arbitrary bytes.
  if (!common::utf8::valid(path->native())) co_return common::fail(std::string(kPathNotText));
  {
    // The inner block releases the lock before the answer is built. If the lock cannot be had, the
    // call fails although the file has been downloaded.
    auto installers = app.states.get<DesktopState>().installers.lock();
    if (!installers) co_return common::fail(installers.error());
    (*installers)->insert(*path);
  }
  co_return boost::json::value(path->string());
}

asio::awaitable<common::Result<boost::json::value>> project_directory_info(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state) {
  // The worker gets a plain pointer; the `state` parameter in the coroutine's frame holds the
  // ownership until the work has returned.
  auto* runtime_state = state.get();
  auto work = [runtime_state] { return project_paths::project_directory_info(*runtime_state); };
  auto root = co_await common::runtime::blocking_result<common::Result<project_paths::RootAnswer>>(
      std::move(work));
  if (!root) co_return common::fail(std::move(root.error()));
  co_return project_paths::to_json(*root);
}

asio::awaitable<common::Result<boost::json::value>> project_directory_change(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state,
    project_paths::FolderDialog dialog) {
  // An empty std::function would throw when called, so a missing dialog is turned into an ordinary
  // error first.
  if (!dialog) co_return common::fail(std::string(kNoFileDialogs));
  auto changed =
      co_await project_paths::project_directory_change(std::move(state), std::move(dialog));
  if (!changed) co_return common::fail(std::move(changed.error()));
  co_return project_paths::to_json(*changed);
}

// Only asks where the backup should go and answers the path, or null after a cancel; nothing is
// written here.
asio::awaitable<common::Result<boost::json::value>> storage_backup_path(App& app) {
  desktop::FileDialog dialog;
  dialog.kind = desktop::FileDialogKind::save_file;
  dialog.title = kBackupDialogTitle;
  dialog.suggested_name = kBackupSuggestedName;
  auto chosen = co_await path_dialog(app, std::move(dialog));
  co_return chosen;
}

// Like the backup path, but it picks an existing folder. The choice is only reported to the page,
// not applied to storage here.
asio::awaitable<common::Result<boost::json::value>> storage_pick_directory(App& app) {
  desktop::FileDialog dialog;
  dialog.kind = desktop::FileDialogKind::pick_folder;
  dialog.title = kStorageFolderDialogTitle;
  auto chosen = co_await path_dialog(app, std::move(dialog));
  co_return chosen;
}

project_paths::FolderDialog folder_dialog(App& app) {
  // Captures the App's address, so the returned function must not be used after the App is gone.
  // The chooser is fetched at each call, so one installed later is still found.
  return [shared = &app](std::string title) { return folder_path(*shared, std::move(title)); };
}

// Opening has no value to report, so success is null. As in project_directory_info(), the frame's
// `state` keeps the runtime state alive for the worker.
asio::awaitable<common::Result<boost::json::value>> project_directory_open(
    std::shared_ptr<node_runtime::sessions::RuntimeState> state) {
  auto* runtime_state = state.get();
  auto work = [runtime_state] { return project_paths::project_directory_open(*runtime_state); };
  auto opened = co_await common::runtime::blocking_result<common::Status>(std::move(work));
  if (!opened) co_return common::fail(std::move(opened.error()));
  co_return boost::json::value(nullptr);
}

// Gives the environment manager its way back to the application through a Host: running a script
// in the main window, picking a file, and the installer's options. The callbacks hold the App's
// address and the state is passed by reference, so both must outlive the command.
asio::awaitable<common::Result<boost::json::value>> environment_command(App& app,
                                                                        local_environment::Request request) {
  auto* state = &app.states.get<local_environment::EnvironmentState>();
  auto* shared = &app;
  local_environment::Host host;
  host.open_main = [shared](std::string_view script) -> common::Status {
    // The script is copied, as show_main_and_evaluate() takes a string of its own. That call waits
    // for the main thread, so the environment manager must not use this callback on it.
    return shared->show_main_and_evaluate(std::string(script));
  };
  host.pick_file = [shared] { return pick_file(*shared); };
  host.installer = local_environment::installer_options();
  // An empty path leaves whatever installer_options() chose, so the system's store is not replaced
  // by an empty file name.
  if (!app.installer_ca_file.empty()) host.installer.ca_file = app.installer_ca_file;
  co_return co_await local_environment::local_environment(*state, std::move(host), std::move(request));
}

// The span views the constant table, so it stays valid for the whole run of the program.
std::span<const CommandSpec> command_table() { return kCommands.entries(); }

// Returns false for a name that has no entry, leaving the call untouched so that the caller can
// still answer it. After true the caller must not answer: an inline command has already run, and a
// task has taken the call over.
bool dispatch(App& app, Invocation& call) {
  const Command& command = kCommands.handler(call.command());
  if (command.run_inline != nullptr) {
    command.run_inline(app, call);
  } else if (command.run_task != nullptr) {
    // Calling run_task() only builds the suspended coroutine, with the call moved into its frame;
    // its body starts on the runtime's executor. It is detached, so nobody receives its outcome
    // and the handler itself has to answer the call.
    asio::co_spawn(common::runtime::global().executor(), command.run_task(app, std::move(call)),
                   asio::detached);
  } else {
    return false;
  }
  return true;
}

}  // namespace app

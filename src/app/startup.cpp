/*
 * Ties the App to the desktop shell and runs the two ends of the process around the main loop. The
 * constructor fills the App's callbacks, builds the context and puts the command router behind the
 * shell; setup(), called from the shell's hook, then starts the bridge, storage, window, tray and
 * menu; finish() undoes this once the loop has ended. The Startup must exist before the shell runs
 * its setup hook. Most callbacks hold the App, the shell or the plug-ins by reference or raw
 * pointer, so those have to outlive every call.
 */
#include "app/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/desktop_state.hpp"
#include "app/leftovers.hpp"
#include "app/page_assets.hpp"
#include "bridge/state.hpp"
#include "common/runtime.hpp"
#include "context/context.hpp"
#include "context/icons.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/http_fetch.hpp"
#include "desktop/ipc.hpp"
#include "desktop/launch_args.hpp"
#include "desktop/main_hop.hpp"
#include "desktop/script_dialogs.hpp"
#include "desktop/shim.hpp"
#include "local_environment/settings.hpp"
#include "mcp/server.hpp"
#include "node_runtime/environment/provision.hpp"
#include "paths/app_paths.hpp"
#include "paths/bundled_tools.hpp"
#include "skills/transfers.hpp"
#include "storage/state.hpp"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// Set during static initialisation, before the body of main(), so the trace covers nearly the
// whole start. A steady clock keeps adjustments of the system time out of the figure.
const Clock::time_point g_started = Clock::now();

}  // namespace

// The plug-ins that answer "plugin:…" commands, and the router in front of them.
struct Startup::Plugins {
  desktop::ipc::EventHub events;
  desktop::http_fetch::FetchPlugin fetch;
  // Created later than the plug-ins because it needs the context's authority. As the last member
  // it is destroyed first, before the plug-ins that were installed in it.
  std::unique_ptr<desktop::ipc::Router> router;
};

Startup::Startup(App& app, desktop::Shell& shell)
    : app_(app), shell_(shell), plugins_(std::make_unique<Plugins>()) {
  register_states(app);
  app.find_window = [&shell](std::string_view label) { return shell.find_window(label); };
  app.end_loop = [&shell](int code) { shell.quit(code); };
  app.open_uri = &desktop::Shell::open_uri;
  app.dialogs = [&shell] { return &shell.dialogs(); };
  app.file_chooser = [&shell] { return &shell.file_chooser(); };
  // The inner lambda keeps only a view of the text, which is valid because this call waits for the
  // main thread to finish. The result is true only if both the hop and the copy succeeded.
  app.copy_text = [](std::string_view text) {
    auto copy = [text] { return desktop::copy_to_clipboard(text); };
    const auto copied = desktop::call_on_main_and_wait(std::move(copy));
    return copied && *copied;
  };
  app.make_funnel();
  // The Node.js download question of a session about to open, awaited by the bridge's route.
  node_runtime::environment::set_consent_prompt([&app](std::string title, std::string message) {
    desktop::Question question{
        .title = std::move(title), .message = std::move(message), .warning = true};
    return app.ask(std::move(question));
  });

  // Has to come before the router and shell.serve(), which take the authority and the assets from
  // it.
  app.context = std::make_unique<context::Context>(context::build_on_large_stack(&serve_page));

  // The handlers keep this raw pointer, and plugins_ keeps the object at a fixed address. In
  // main() the Startup pointer is declared before the shell, so the shell and its handlers are
  // destroyed first.
  auto* plugins = plugins_.get();
  plugins->router = std::make_unique<desktop::ipc::Router>(app.context->authority);
  plugins->router->set_app_handler([&app](desktop::ipc::Invocation& call) { return dispatch(app, call); });
  plugins->events.install(*plugins->router);
  plugins->fetch.install(*plugins->router);
  shell.serve(app.context->assets,
              [plugins](desktop::ipc::Request request, std::shared_ptr<desktop::ipc::ScriptSink> sink,
                        desktop::ipc::Resolver resolve) {
                plugins->router->handle(std::move(request), std::move(sink), std::move(resolve));
              });
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete
// Plugins type.
Startup::~Startup() = default;

// QVX_STARTUP_TRACE=1 prints the time from process entry to the first finished page load,
// then the tools folder with whether `rg` runs from there and the resource folder (what the
// package test checks of an installed copy); QVX_STARTUP_TRACE=exit also quits then (for the
// start-up benchmark and the package test).
void Startup::trace_first_load() {
  // The load hook also fires for later loads, such as a reload; only the first one is measured.
  if (first_load_seen_) return;
  first_load_seen_ = true;
  const char* mode = std::getenv("QVX_STARTUP_TRACE");
  // Any non-empty value turns the trace on, so "0" prints as well; only "exit" has a further
  // effect.
  if (mode == nullptr || *mode == '\0') return;
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - g_started).count();
  std::cerr << "qvx-startup first-load-ms=" << ms << '\n';
  const auto tools = paths::bundled_tools::directory();
  const auto resources = mcp::resource_directory();
  // Each folder is printed as its path or as the error text. If the tools folder is unknown,
  // access() is not tried and the line says rg=no.
  std::cerr << "qvx-startup tools=" << (tools ? tools->string() : tools.error()) << " rg="
            << (tools && ::access((*tools / "rg").c_str(), X_OK) == 0 ? "yes" : "no")
            << " resources=" << (resources ? resources->string() : resources.error()) << '\n';
  if (std::string_view(mode) == "exit") app_.request_exit(0);
}

// Requires at least one window in the configuration, since front() does not check for an empty
// list. Needs the context from the constructor, and setup() calls it after bridge::start() so that
// the configuration script is made from the state that call left.
void Startup::create_main_window() {
  App& app = app_;
  desktop::Shell& shell = shell_;
  const auto& definition = app.context->config.windows.front();
  desktop::WindowSpec spec;
  spec.label = definition.label;
  spec.title = definition.title;
  spec.url = std::string(desktop::kAppOrigin) + "/" + "index.html";
  spec.width = static_cast<int>(definition.width);
  spec.height = static_cast<int>(definition.height);
  spec.min_width = static_cast<int>(definition.min_width.value_or(0));
  spec.min_height = static_cast<int>(definition.min_height.value_or(0));
  spec.resizable = definition.resizable;
  spec.drag_drop = definition.drag_drop;
  spec.devtools = definition.devtools || app.devtools();
  // The bridge's configuration goes to the main frame only, while the IPC shim below goes into
  // every frame.
  spec.main_frame_script = bridge::config_script(app.states.get<bridge::BridgeState>());
  spec.all_frames_script = std::string(desktop::ipc::page_shim());
  spec.icon = app.context->default_window_icon;

  auto* plugins = plugins_.get();
  desktop::WebViewHooks hooks;
  // A page asking for a new window gets none from the shell: the URL goes to external(), whose
  // result is dropped.
  hooks.new_window = [&app](const std::string& url) { (void)app.external(url); };
  hooks.script_dialog = [&shell](desktop::ScriptDialogKind kind, std::string_view message) {
    return desktop::run_script_dialog(kind, message, shell.dialogs());
  };
  // The App hears of the load before the trace runs, because the trace may ask for the exit.
  hooks.load_finished = [this, &app] {
    app.main_page_finished();
    trace_first_load();
  };
  hooks.web_process_ended = [&app](desktop::WebProcessEnd why) {
    app.main_page_process_ended(why);
  };
  hooks.resized = [&app](int width, int height) { app.window_resized(width, height); };
  hooks.focus_changed = [&app](bool focused) { app.window_focus_changed(focused); };
  hooks.media_permission = [&app](const desktop::MediaRequest& request) {
    return app.grant_media(request);
  };
  auto cache = paths::app_paths::cache_directory();
  // An unknown cache directory becomes an empty path instead of stopping the start. The two
  // download hooks and DesktopState share this one object, and the id links a request to its end.
  auto downloads = desktop::WebDownloads::create(
      {.folder = cache ? *cache / desktop::kDownloadFolderName : std::filesystem::path(),
       .chooser = [&app] { return app.file_chooser(); },
       .report = nullptr});
  // A folder that cannot be made refuses every download, and each refusal is reported.
  (void)downloads->clear();
  app.states.get<app::DesktopState>().browser_downloads = downloads;
  hooks.download_requested = [downloads](std::uint64_t id, std::string_view proposed) {
    return downloads->requested(id, proposed);
  };
  hooks.download_finished = [downloads](std::uint64_t id, bool succeeded) {
    downloads->finished(id, succeeded);
  };
  // Both plug-ins are emptied before the App hears of the commit, so nothing it does in
  // main_page_committed() can reach a listener of the old page.
  hooks.load_committed = [plugins, &app] {
    // A new page: the old page's requests, bodies and listeners are gone with it.
    plugins->fetch.reset();
    plugins->events.clear();
    app.main_page_committed();
  };
  shell.create_window(spec, std::move(hooks));
  app.main_window_created = true;
  // The window is looked up through main_window() at each use and not kept as a pointer. Timers
  // run on the runtime's executor, and file writes go to the blocking pool so that they do not
  // hold it up.
  app.window_sizes = std::make_shared<desktop::window_state::SizeMemory>(
      &app::window_size_file, [&app] { return app.main_window(); },
      desktop::window_state::SizeMemory::Options{
          .timers = common::runtime::global().executor(),
          .writer = common::runtime::global().blocking_pool().get_executor()});
}

// Returns false only when restoring the window fails, and the setup hook then quits with status 1.
// A failed bridge start is ignored here, since the tray's "bridge-retry" item can start it again.
bool Startup::setup() {
  App& app = app_;
  app.seams.warm_path();
  // Before the bridge can start an upload or a project write, and before the storage thread
  // writes its location file.
  make_own_files_private();
  sweep_own_files();
  sweep_in_background(app.runtime_state);
  (void)bridge::start(app.states.get<bridge::BridgeState>(), app.bridge_port);
  // `false` marks the process's own arguments; the later_launch hook passes true.
  app.handle_launch(app.argv, false);
  app.seams.start_storage(app);
  create_main_window();
  shell_.set_dialog_icon(context::icons::dialog_png());
  // Placed after the window's creation, which it needs, and before show_main(), so the restored
  // state is applied first.
  if (auto restored = app.seams.restore_window(app); !restored) {
    std::cerr << "无法启动Tessaly AI: " << restored.error() << '\n';
    return false;
  }
  shell_.install_tray(desktop::TraySpec{.id = "main",
                                        .tooltip = app.context->config.display_name(),
                                        .icon_png = context::icons::tray_png(),
                                        .items = {{"show", "显示窗口"},
                                                  {"bridge-retry", "重试本地项目服务"},
                                                  {"quit", "退出"}}},
                      [&app](const std::string& id) {
                        // The ids must match those in the item list above; an id that matches none
                        // does nothing.
                        if (id == "show") app.show_main();
                        if (id == "bridge-retry") {
                          (void)bridge::start(app.states.get<bridge::BridgeState>(), app.bridge_port);
                        }
                        if (id == "quit") app.request_exit(0);
                      });
  shell_.install_menu(app.application_menu(), [&app](const std::string& id) { app.menu_item(id); });
  const bool devtools = desktop::parse_launch_args(app.argv, context::kDeepLinkScheme).open_devtools;
  app.show_main();
  if (devtools) {
    // main_window() may return null, and then the inspector is skipped without failing the start.
    if (auto* window = app.main_window()) window->webview().open_inspector();
  }
  return true;
}

void Startup::quit(int status) { shell_.quit(status); }

// Call it after the loop has ended and before the runtime is stopped. The exiting hook sets the
// same flag, and setting it twice does no harm.
void Startup::finish() {
  app_.loop_ended = true;
  // A running installer job's children (pip can run for minutes) would hold the blocking pool,
  // which the runtime's stop waits for.
  app_.states.get<local_environment::EnvironmentState>().children.close();
  // Answers the queued storage jobs and closes the database.
  if (auto* storage = app_.states.try_get<storage::StorageState>()) storage->shutdown();
  // The prompt set by the constructor refers to the App by reference, so it is taken back before
  // the App is destroyed.
  node_runtime::environment::set_consent_prompt({});
  // Command tasks hold the application handle: end them before it goes away.
  plugins_->fetch.reset();
}

// The hooks keep a reference to the caller's unique_ptr, not to the Startup. In main() that
// pointer is still empty at this call and is filled before shell.build(), so it must stay in place
// for as long as the shell can call the hooks.
desktop::Shell::Hooks shell_hooks(App& app, const std::unique_ptr<Startup>& startup) {
  return desktop::Shell::Hooks{
      .setup = [&startup] {
        if (!startup->setup()) startup->quit(1);
      },
      .later_launch = [&app](std::vector<std::string> args) { app.handle_launch(args, true); },
      .exit_requested = [&app](int code) { app.request_system_exit(code); },
      .exiting = [&app] {
        // Set before the funnel is told, so code it reaches already sees that the loop is over.
        app.loop_ended = true;
        if (app.funnel) app.funnel->exited();
      },
  };
}

}  // namespace app

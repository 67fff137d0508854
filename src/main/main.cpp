// Process entry: start-up order, the setup hook and the application's events.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/state.hpp"
#include "common/runtime.hpp"
#include "context/context.hpp"
#include "context/icons.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/http_fetch.hpp"
#include "desktop/ipc.hpp"
#include "desktop/launch_args.hpp"
#include "desktop/script_dialogs.hpp"
#include "desktop/shell.hpp"
#include "desktop/shim.hpp"
#include "local_environment/settings.hpp"
#include "main/app.hpp"
#include "main/commands.hpp"
#include "main/desktop_state.hpp"
#include "main/page_assets.hpp"
#include "node_runtime/environment/provision.hpp"
#include "paths/app_paths.hpp"
#include "storage/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Initialised before main() runs, so the measured time includes all of main()'s own preparation.
// The steady clock is not affected by changes of the system time.
const Clock::time_point g_started = Clock::now();

// QVX_STARTUP_TRACE=1 prints the time from process entry to the first finished page load;
// QVX_STARTUP_TRACE=exit also quits then (for the start-up benchmark).
void trace_first_load(app::App& app) {
  static bool done = false;
  if (done) return;
  // Set before the variable is looked at, so only the first load can ever be reported. It is a
  // plain bool, so calls must come from one thread.
  done = true;
  const char* mode = std::getenv("QVX_STARTUP_TRACE");
  if (mode == nullptr || *mode == '\0') return;
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - g_started).count();
  std::cerr << "qvx-startup first-load-ms=" << ms << '\n';
  // Any other non-empty value, such as "1", prints the line and lets the application run on.
  if (std::string_view(mode) == "exit") app.request_exit(0);
}

// The plug-ins that answer "plugin:…" commands, and the router in front of them.
struct Ipc {
  // Members are destroyed in reverse order, so the router goes first, before the two plug-ins that
  // were installed in it.
  desktop::ipc::EventHub events;
  desktop::http_fetch::FetchPlugin fetch;
  std::unique_ptr<desktop::ipc::Router> router;
};

// At namespace scope because the load_committed hook and the request handler given to
// shell.serve() capture nothing and reach it by name.
Ipc g_ipc;

void create_main_window(app::App& app, desktop::Shell& shell) {
  // front() needs at least one window in the configuration; on an empty list it is undefined
  // behaviour.
  const auto& definition = app.context->config.windows.front();
  desktop::WindowSpec spec;
  spec.label = definition.label;
  spec.title = definition.title;
  spec.url = std::string(desktop::kAppOrigin) + "/" + "index.html";
  spec.width = static_cast<int>(definition.width);
  spec.height = static_cast<int>(definition.height);
  // A minimum that is not configured becomes 0.
  spec.min_width = static_cast<int>(definition.min_width.value_or(0));
  spec.min_height = static_cast<int>(definition.min_height.value_or(0));
  spec.resizable = definition.resizable;
  spec.drag_drop = definition.drag_drop;
  spec.devtools = definition.devtools || app.devtools();
  spec.main_frame_script = bridge::config_script(app.states.get<bridge::BridgeState>());
  spec.all_frames_script = std::string(desktop::ipc::page_shim());
  spec.icon = app.context->default_window_icon;

  desktop::WebViewHooks hooks;
  hooks.new_window = [&app](const std::string& url) { (void)app.external(url); };
  hooks.script_dialog = [&shell](desktop::ScriptDialogKind kind, std::string_view message) {
    return desktop::run_script_dialog(kind, message, shell.dialogs());
  };
  hooks.load_finished = [&app] { trace_first_load(app); };
  hooks.resized = [&app](int width, int height) { app.window_resized(width, height); };
  hooks.focus_changed = [&app](bool focused) { app.window_focus_changed(focused); };
  hooks.media_permission = [&app](const desktop::MediaRequest& request) {
    return app.grant_media(request);
  };
  auto cache = app_paths::cache_directory();
  // Without a cache directory the folder is an empty path. The object is shared: DesktopState and
  // both download hooks each hold a pointer, so it lives as long as the last of them.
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
  hooks.load_committed = [] {
    // A new page: the old page's requests, bodies and listeners are gone with it.
    g_ipc.fetch.reset();
    g_ipc.events.clear();
  };
  shell.create_window(spec, std::move(hooks));
  app.main_window_created = true;
  // Timers run on the runtime's executor, while file writing gets the blocking pool, so a slow
  // disk does not hold up the coroutines.
  app.window_sizes = std::make_shared<desktop::window_state::SizeMemory>(
      &app::window_size_file, [&app] { return app.main_window(); },
      desktop::window_state::SizeMemory::Options{
          .timers = runtime::global().executor(),
          .writer = runtime::global().blocking_pool().get_executor()});
}

// Returns false when start-up cannot go on.
bool setup(app::App& app, desktop::Shell& shell) {
  app.seams.warm_path();
  (void)bridge::start(app.states.get<bridge::BridgeState>(), app.bridge_port);
  // `false` marks the first launch; the later_launch hook in main() passes true for the arguments
  // of a further one.
  app.handle_launch(app.argv, false);
  // Started before the window is created, because page calls that find no storage state are
  // rejected.
  app.seams.start_storage(app);
  create_main_window(app, shell);
  shell.set_dialog_icon(context::icons::dialog_png());
  // On failure the setup hook in main() quits the shell with status 1, before a tray or menu is
  // installed.
  if (auto restored = app.seams.restore_window(app); !restored) {
    std::cerr << "无法启动Tessaly AI: " << restored.error() << '\n';
    return false;
  }
  shell.install_tray(desktop::TraySpec{.id = "main",
                                       .tooltip = app.context->config.display_name(),
                                       .icon_png = context::icons::tray_png(),
                                       .items = {{"show", "显示窗口"},
                                                 {"bridge-retry", "重试本地项目服务"},
                                                 {"quit", "退出"}}},
                     [&app](const std::string& id) {
                       if (id == "show") app.show_main();
                       // Calls start() directly to pass the configured port; bridge::retry() takes
                       // no port and uses the default, 17860. The status is dropped, as the error
                       // is kept in BridgeState.
                       if (id == "bridge-retry") {
                         (void)bridge::start(app.states.get<bridge::BridgeState>(), app.bridge_port);
                       }
                       if (id == "quit") app.request_exit(0);
                     });
  shell.install_menu(app.application_menu(), [&app](const std::string& id) { app.menu_item(id); });
  const bool devtools = desktop::parse_launch_args(app.argv, context::kDeepLinkScheme).open_devtools;
  // Comes after restore_window(), so the saved window state is applied before this request to show
  // the window. The inspector is opened afterwards.
  app.show_main();
  if (devtools) {
    if (auto* window = app.main_window()) window->webview().open_inspector();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the shell, whose hooks refer to it, and therefore destroyed after it.
  app::App app;
  app.argv.assign(argv, argv + argc);

  desktop::Shell shell(std::string(context::kIdentifier),
                       desktop::Shell::Hooks{
                           .setup = [&] {
                             // The hook names `shell` within its own constructor call, so it must
                             // not run until that constructor has returned.
                             if (!setup(app, shell)) shell.quit(1);
                           },
                           .later_launch = [&](std::vector<std::string> args) {
                             app.handle_launch(args, true);
                           },
                           .exit_requested = [&](int code) { app.request_system_exit(code); },
                           .exiting = [&] {
                             app.loop_ended = true;
                             if (app.funnel) app.funnel->exited();
                           },
                       });
  // Has to come before anything that calls app.states.get(), which setup() and the command
  // handlers do.
  app::register_states(app);
  // These callbacks connect App to the shell: the command bodies reach the file chooser through
  // one of them, and requests to exit need end_loop.
  app.find_window = [&](std::string_view label) { return shell.find_window(label); };
  app.end_loop = [&](int code) { shell.quit(code); };
  app.open_uri = &desktop::Shell::open_uri;
  app.dialogs = [&shell] { return &shell.dialogs(); };
  app.file_chooser = [&shell] { return &shell.file_chooser(); };
  app.make_funnel();
  // The Node.js download question of a session about to open, awaited by the bridge's route.
  node_runtime::environment::set_consent_prompt([&app](std::string title, std::string message) {
    desktop::Question question{
        .title = std::move(title), .message = std::move(message), .warning = true};
    return app.ask(std::move(question));
  });

  app.context = std::make_unique<context::Context>(
      context::build_on_large_stack(&app::serve_page));

  // The router needs the authority from the context built just above, and both plug-ins need the
  // router, so this order is fixed.
  g_ipc.router = std::make_unique<desktop::ipc::Router>(app.context->authority);
  // The result of dispatch() goes back to the router, where false says that the name is not in the
  // command table.
  g_ipc.router->set_app_handler([&app](desktop::ipc::Invocation& call) { return app::dispatch(app, call); });
  g_ipc.events.install(*g_ipc.router);
  g_ipc.fetch.install(*g_ipc.router);
  shell.serve(app.context->assets,
              [](desktop::ipc::Request request, std::shared_ptr<desktop::ipc::ScriptSink> sink,
                 desktop::ipc::Resolver resolve) {
                g_ipc.router->handle(std::move(request), std::move(sink), std::move(resolve));
              });
  if (auto built = shell.build(); !built) {
    std::cerr << "无法启动Tessaly AI: " << built.error() << '\n';
    return 1;
  }
  const int status = shell.run(app.argv);
  // Repeats what the exiting hook does, so the flag is raised even if run() returned without
  // calling that hook. Running downloads use it as their cancel flag.
  app.loop_ended = true;
  // A running installer job's children (pip can run for minutes) would hold the blocking pool,
  // which the runtime's stop waits for.
  app.states.get<local_environment::EnvironmentState>().children.close();
  // Answers the queued storage jobs and closes the database.
  if (auto* storage = app.states.try_get<storage::StorageState>()) storage->shutdown();
  // The stored prompt refers to `app`, a local of main(), so it is replaced by an empty one while
  // `app` still exists.
  node_runtime::environment::set_consent_prompt({});
  // Command tasks hold the application handle: end them before it goes away.
  g_ipc.fetch.reset();
  runtime::global().stop();
  return status;
}
